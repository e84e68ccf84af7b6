/*
 * Covers the ports file, which holds one "name=interface,mode,attribute:value" line per port, from
 * writing through reading to looking up a single port. The fixture gives each test its own folder,
 * and the text in it comes either from the test or from the output of writePorts. It is then read
 * back as a sorted vector with readPorts, as a map keyed by interface with readPortMap, or one
 * port at a time with loadPort. A global object chooses the lock folder before the first test
 * runs, since readers keep the folder they see first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "support/TempDir.h"
#include "vantor-common/platform/PlatformUtils.h"

namespace {

// The readers lock the file in the lock folder, which is fixed at first use
// for the whole process: this process's own, never the host's "/tmp/lock/".
struct ProcessLockFolder {
  ProcessLockFolder() {
    // A folder already given in the environment is kept, and made stays empty so that the
    // destructor does not delete it.
    if (std::getenv("QVL_LOCK_DIR") != nullptr) return;
    // mkdtemp replaces the X characters in place, so this must be a writable array; afterwards it
    // holds the real path.
    char pattern[] = "/tmp/velomar-locks-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    made = pattern;
    ::setenv("QVL_LOCK_DIR", pattern, 1);
  }
  ~ProcessLockFolder() {
    // With an error code, a failed removal is reported there and not thrown out of the destructor.
    std::error_code ec;
    if (!made.empty()) std::filesystem::remove_all(made, ec);
  }
  std::string made;
} processLockFolder;

class PortsFile : public ::testing::Test {
 protected:
  PortsFile() : dir_("portsfile") {}
  std::string write(const std::string& text) const { return dir_.write("ports", text); }
  std::string path() const { return dir_.path() + "/ports"; }

  velomar::test::TempDir dir_;
};

Port makePort(int slot, int num, int vlan, PortType type, const std::string& ifname,
              const std::string& mode) {
  Port p(ifname);
  p.setSlotNum(slot);
  p.setPortNum(num, vlan);
  p.setType(type);
  p.setMode(mode);
  return p;
}

TEST_F(PortsFile, LineFormatAndAttributeOrder) {
  Port full = makePort(2, 3, 0, PORT_TYPE_WIRED, "eth5", "shared");
  full.setZone("wan");
  full.setPriority(20);
  full.setMedia("m1");
  full.setMacAddress("00:1a:2b:3c:4d:5e");
  full.setBusType("pci");
  full.setHwID("00:1a:2b:3c:4d:5e");
  full.setVendorId(123);
  full.setDeviceId(456);
  Port bare = makePort(1, 2, 100, PORT_TYPE_VLAN, "eth1.100", "");
  bare.setPriority(-5);
  std::ostringstream out;
  ASSERT_TRUE(
      PlatformUtils::writePorts({full, bare, makePort(1, 1, 0, PORT_TYPE_NONE, "wwan0", "device")}, out));
  // Colons separate an attribute from its value, so those in the MAC address and hardware id are
  // written as dashes. An empty mode is written as "disabled", and the priority -5 is left out,
  // which is why it reads back as 0. The port without a type gets its name from "wwan0" and
  // therefore comes back as cellular.
  EXPECT_EQ(out.str(),
            "port2.3=eth5,shared,zone:wan,prio:20,media:m1,mac:00-1a-2b-3c-4d-5e,bus_type:pci,"
            "hwid:00-1a-2b-3c-4d-5e,vendor_id:123,dev_id:456\n"
            "vlan2.100=eth1.100,disabled\n"
            "Cellular1=wwan0,device\n");

  write(out.str());
  std::vector<Port> ports;
  ASSERT_TRUE(PlatformUtils::readPorts(ports, path()));
  ASSERT_EQ(ports.size(), 3u);
  // Sorted by slot, port, VLAN id.
  EXPECT_EQ(ports[0].getName(), "wwan0");
  EXPECT_EQ(ports[0].getType(), PORT_TYPE_CELL);
  EXPECT_EQ(ports[1].getName(), "eth1.100");
  EXPECT_EQ(ports[1].getMode(), "disabled");
  EXPECT_EQ(ports[1].getVlanID(), 100);
  EXPECT_EQ(ports[1].getPriority(), 0);
  const Port& p = ports[2];
  EXPECT_EQ(p.getLabel(), "port2.3");
  EXPECT_EQ(std::make_tuple(p.getSlotNum(), p.getPortNum(), p.getVlanID(), p.getType()),
            std::make_tuple(2, 3, 0, PORT_TYPE_WIRED));
  EXPECT_EQ(p.getZone(), "wan");
  EXPECT_EQ(p.getPriority(), 20);
  EXPECT_EQ(p.getMedia(), "m1");
  EXPECT_EQ(p.getMacAddress().toString(), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(p.getBusType(), "pci");
  // Only the MAC address gets its colons back; the hardware id is plain text and keeps the dashes.
  EXPECT_EQ(p.getHwID(), "00-1a-2b-3c-4d-5e");
  EXPECT_EQ(p.getVendorId(), 123u);
  EXPECT_EQ(p.getDeviceId(), 456u);
}

TEST_F(PortsFile, ReadingLines) {
  // A "#" after a blank starts a comment, but one directly after "=" belongs to the interface
  // name. Quotes around the value are dropped. A repeated attribute takes its last value, so prio
  // ends at -5, and unknown attributes are ignored. Ids are decimal: "0x10" stops at the "x" and
  // gives 0, and 4294967297 is 2^32 + 1, which leaves 1.
  write(
      "# ports\n\n   \n"
      "port1=eth0,shared,prio:0,prio:-5,dev_id:0x10,vendor_id:abc,bogus,color:red\n"
      "1.2=eth1,shared\n"
      "port3=eth2,device # comment\n"
      "port4=#eth3,ha\n"
      "port5='eth4,ha'\n"
      "port6=\n"
      "port2.x=eth6,shared\n"
      "port7=eth7,shared,dev_id:99999999999999999999999,vendor_id:4294967297\n"
      "port8=eth8\n");
  std::map<std::string, Port> map;
  ASSERT_TRUE(PlatformUtils::readPortMap(map, path()));
  EXPECT_EQ(map.size(), 7u);
  EXPECT_EQ(map.count("") + map.count("eth6"), 0u) << "lines that name no interface or no number are skipped";
  const Port& p1 = map.at("eth0");
  EXPECT_EQ(p1.getPriority(), -5);
  EXPECT_EQ(p1.getDeviceId(), 0u);
  EXPECT_EQ(p1.getVendorId(), 0u);
  // A name without a known prefix does not discard the line: the port is kept with slot 1, port 0
  // and no type.
  const Port& odd = map.at("eth1");
  EXPECT_EQ(std::make_tuple(odd.getSlotNum(), odd.getPortNum(), odd.getVlanID(), odd.getType()),
            std::make_tuple(1, 0, 0, PORT_TYPE_NONE));
  EXPECT_EQ(map.at("eth2").getMode(), "device");
  EXPECT_EQ(map.at("#eth3").getMode(), "ha");
  EXPECT_EQ(map.at("eth4").getMode(), "ha");
  EXPECT_EQ(map.at("eth7").getDeviceId(), 0u) << "out of range: skipped";
  EXPECT_EQ(map.at("eth7").getVendorId(), 1u) << "low 32 bits";
  EXPECT_EQ(map.at("eth8").getMode(), "");

  // A file without port lines is read successfully and gives nothing, whereas a missing file makes
  // both readers return false.
  for (const char* empty : {"", "# only\n\n#port1=eth0\n"}) {
    write(empty);
    std::vector<Port> ports;
    std::map<std::string, Port> m;
    Port out;
    EXPECT_TRUE(PlatformUtils::readPorts(ports, path()));
    EXPECT_TRUE(PlatformUtils::readPortMap(m, path()));
    EXPECT_TRUE(ports.empty() && m.empty());
    EXPECT_FALSE(PlatformUtils::loadPort("port1", out, path()));
  }
  std::map<std::string, Port> none;
  EXPECT_FALSE(PlatformUtils::readPortMap(none, dir_.path() + "/missing"));
  std::vector<Port> nothing;
  EXPECT_FALSE(PlatformUtils::readPorts(nothing, dir_.path() + "/missing"));
}

TEST_F(PortsFile, DuplicateNamesAndInterfaces) {
  // Both ports are called "port1", and the writer accepts that and writes two lines.
  std::ostringstream out;
  ASSERT_TRUE(PlatformUtils::writePorts({makePort(1, 1, 0, PORT_TYPE_WIRED, "eth0", "shared"),
                                         makePort(1, 1, 0, PORT_TYPE_WIRED, "eth9", "device")},
                                        out));
  write(out.str() + "port3=eth1,ha\nport2=eth1,shared\n");
  std::map<std::string, Port> map{{"eth9", Port("mine")}};
  ASSERT_TRUE(PlatformUtils::readPortMap(map, path()));
  EXPECT_EQ(map.count("eth0"), 0u) << "the later line of one port name wins";
  EXPECT_EQ(map.at("eth9").getName(), "mine") << "the caller's entry stays";
  // First means in name order, not line order: "port3" stands earlier in the file, yet "port2"
  // supplies the entry.
  EXPECT_EQ(map.at("eth1").getLabel(), "port2") << "the first port name wins";
  std::vector<Port> ports;
  ASSERT_TRUE(PlatformUtils::readPorts(ports, path()));
  // The vector has one port per port name, so "eth1" appears twice, under port2 and port3.
  EXPECT_EQ(ports.size(), 3u);
}

TEST_F(PortsFile, LoadPort) {
  write("port3=eth3,shared\nport2.3=eth23,shared\nvlan3.100=eth3.100,device\n2.7=raw,ha\n");
  struct Case {
    const char* name;
    bool found;
    const char* ifname;
  };
  // Bare numbers work as port names: "3" finds port3 and "2.3" finds port2.3. Two numbers are slot
  // and port, so "3.100" does not find the VLAN port, but "1.3.100" does, as slot 1, port 3, VLAN
  // id 100. The line keyed "2.7" is not found under that name.
  const Case cases[] = {
      {"port3", true, "eth3"},
      {"2.3", true, "eth23"},
      {"3", true, "eth3"},
      {"3.100", false, ""},
      {"1.3.100", true, "eth3.100"},
      {"port2", false, ""},
      {"2.7", false, ""},
      {"x.3", false, ""},
      {"99999999999", false, ""},
      {"", false, ""},
      {"vlan3.100", true, "eth3.100"},
  };
  for (const Case& c : cases) {
    // The start name shows that a failed lookup leaves the output port unchanged.
    Port out("untouched");
    EXPECT_EQ(PlatformUtils::loadPort(c.name, out, path()), c.found) << c.name;
    EXPECT_EQ(out.getName(), c.found ? c.ifname : "untouched") << c.name;
  }
}

TEST_F(PortsFile, RefusesTextsThatWouldNotReadBack) {
  write("port1=eth0,shared\n");
  // Each of these characters would split the field, start a comment or end the line when read
  // back.
  for (const char* bad : {"a,b", "x#y", "line\nbreak", "cr\r"}) {
    Port p = makePort(1, 2, 0, PORT_TYPE_WIRED, "eth1", "shared");
    p.setZone(bad);
    std::ostringstream out;
    EXPECT_FALSE(PlatformUtils::writePorts({p}, out)) << bad;
    EXPECT_EQ(out.str(), "");
    // The valid port comes first with mode "x", yet the file still says "shared" afterwards, so
    // one bad port stops the whole write before the file changes.
    EXPECT_FALSE(PlatformUtils::writePorts({makePort(1, 1, 0, PORT_TYPE_WIRED, "eth0", "x"), p}, path()))
        << bad;
    std::map<std::string, Port> map;
    ASSERT_TRUE(PlatformUtils::readPortMap(map, path()));
    EXPECT_EQ(map.at("eth0").getMode(), "shared") << "the file is left as it was";
  }
  // Missing folders are not created, so the write fails. An empty list is valid and succeeds.
  EXPECT_FALSE(PlatformUtils::writePorts({}, dir_.path() + "/no/such/folder/ports"));
  EXPECT_TRUE(PlatformUtils::writePorts({}, path()));
}

}  // namespace
