// The profile command on a profiles root of the test's own: the list and its
// numbering, lookups by name or number, new profiles from the factory one,
// changed settings, the active profile, and deletion after the question.
#include "velsh/VelShellProfileCommands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ProfileFixture.h"
#include "PtyProcess.h"
#include "RpcShellSupport.h"
#include "Subprocess.h"
#include "Unprivileged.h"

namespace fs = std::filesystem;
using namespace rpcshell;
using profilefix::get;
using profilefix::kRoot;
using profilefix::makeProfile;
using profilefix::put;

namespace {

// Text longer than the width is returned whole, not cut, so an overlong value would push the later
// columns to the right.
std::string padVelShellProfileCommands(const std::string& text, size_t width) {
  return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
}

// The first take() throws away what earlier commands printed, so the result holds the output of
// this line alone. The expected value is what dispatchCommand must return, and true does not mean
// success: a lookup that finds nothing prints an error and still returns true. A mismatch is
// recorded without stopping, so the caller can still compare the text.
std::string runVelShellProfileCommands(World& w, const std::string& line, bool expected = true) {
  w.out.take();
  EXPECT_EQ(w.shell.dispatchCommand(line), expected) << line;
  return w.out.take();
}

// lstat looks at a link itself and not at its target. The mask drops the file type and keeps the
// permission, set-id and sticky bits. If the path is missing, the zeroed struct gives 0, which
// fails a comparison with 0700 or 0644.
mode_t modeOfVelShellProfileCommands(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

// Byte order puts upper case first; numbers follow the list; the active
// profile is marked and a second manager shows as "...".
TEST(VelShellProfile, ListNumbersAndActivatesByPosition) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    profilefix::makeFactory();
    // The active profile gets the name that sorts last ('O' is 0x4F, 'l' 0x6C, 'z' 0x7A), so it
    // becomes number 3 and the mark cannot be mistaken for one on the first row.
    put(w.profile + "/profile_name", "zz\n");
    makeProfile("lab", "lab");
    makeProfile("office", "Office",
                "map_uri=https://a.test:8096\nmap_uri_2=https://b.test:8096\nmap_uri_3=https://c.test:8096\n",
                "DEV-O");

    // The columns add up to 3 + 20 + 16 + 40 + 15 = 94 characters. The "(active)" mark follows
    // them and has no heading.
    const std::string header = padVelShellProfileCommands("#", 3) + padVelShellProfileCommands("Name", 20) +
                               padVelShellProfileCommands("ID", 16) +
                               padVelShellProfileCommands("Dirigon", 40) +
                               padVelShellProfileCommands("Directory", 15);
    EXPECT_EQ(runVelShellProfileCommands(w, "profile list"),
              "Available profiles:\n" + header + "\n" + padVelShellProfileCommands("1", 3) +
                  padVelShellProfileCommands("Office", 20) + padVelShellProfileCommands("DEV-O", 16) +
                  padVelShellProfileCommands("a.test", 40) + "..." +
                  padVelShellProfileCommands("office", 15) + "\n" + padVelShellProfileCommands("2", 3) +
                  padVelShellProfileCommands("lab", 20) + padVelShellProfileCommands("(none)", 16) +
                  padVelShellProfileCommands("(none)", 40) + padVelShellProfileCommands("lab", 15) + "\n" +
                  padVelShellProfileCommands("3", 3) + padVelShellProfileCommands("zz", 20) +
                  padVelShellProfileCommands("(none)", 16) + padVelShellProfileCommands("(none)", 40) +
                  padVelShellProfileCommands("test", 15) + "(active)\n");

    // The verbose form prints all three managers with scheme and port. The double slash in the
    // directory is part of the printed text and is compared byte for byte.
    EXPECT_EQ(runVelShellProfileCommands(w, "profile list verbose"),
              "Available profiles:\n"
              "Profile 1:\n  Name:      Office\n  Device ID: DEV-O\n  Dirigon URL(s):\n"
              "    https://a.test:8096\n    https://b.test:8096\n    https://c.test:8096\n"
              "  Directory: /opt/qvl//profiles/office\n  Act. code: (none)\n  Log level: (not set)\n\n"
              "Profile 2:\n  Name:      lab\n  Device ID: (none)\n  Dirigon URL(s):\n    (none)\n"
              "  Directory: /opt/qvl//profiles/lab\n  Act. code: (none)\n  Log level: (not set)\n\n"
              "Profile 3 (active):\n  Name:      zz\n  Device ID: (none)\n  Dirigon URL(s):\n    (none)\n"
              "  Directory: /opt/qvl//profiles/test\n  Act. code: (none)\n  Log level: (not set)\n\n");

    // Number 2 is taken from the list printed above, where lab stands second by name.
    EXPECT_EQ(runVelShellProfileCommands(w, "profile activate 2"),
              "Changed active profile from /opt/qvl//profiles/test --> /opt/qvl//profiles/lab\n"
              "Restart the Velomar service ('service restart') to use new profile.\n");
    EXPECT_EQ(get(kRoot + ".current"), "lab\n");
    EXPECT_NE(runVelShellProfileCommands(w, "profile list")
                  .find(padVelShellProfileCommands("lab", 15) + "(active)\n"),
              std::string::npos);

    // The list in colour: the active row in bright blue.
    w.shell.colorEnabled = true;
    // The colour code is fetched from the shell itself, so the test does not depend on its bytes.
    // Searching for the code directly followed by "2" and "lab" shows that the colour starts at
    // the active row's number.
    std::string blue;
    w.shell.colorStr(lineedit::Color::BRIGHTBLUE, blue);
    EXPECT_NE(runVelShellProfileCommands(w, "profile list")
                  .find(blue + padVelShellProfileCommands("2", 3) + padVelShellProfileCommands("lab", 20)),
              std::string::npos);
  });
}

TEST(VelShellProfile, LookupByNameOrNumber) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    // The fixture's own profile would take a position too. Without it the four names sort as 2abc,
    // 3, Lab One, lab and get exactly the numbers 1 to 4.
    fs::remove_all(w.profile);
    makeProfile("p-a", "2abc");
    makeProfile("p-b", "3");
    makeProfile("p-c", "Lab One");
    makeProfile("p-d", "lab");
    const char* notFound = "error: the specified profile was not found (see 'profile list')\n";
    // Names are compared before positions, with regard to case. 0 and 5 lie just outside the range
    // 1 to 4, and the number of 23 digits exceeds 64 bits, so it must not wrap round to a valid
    // position. The ok field is the return value of the dispatch: not found still gives true, a
    // missing closing quote gives false.
    struct Case {
      const char* name;
      const char* printedStart;
      bool ok;
    } cases[] = {
        {"2abc", "Profile 1:\n  Name:      2abc\n", true},  // its own name, before position 2
        {"3", "Profile 2:\n  Name:      3\n", true},        // a name at position 2, before position 3
        {"4xyz", "Profile 4:\n  Name:      lab\n", true},   // a number followed by letters
        {"\"Lab One\"", "Profile 3:\n  Name:      Lab One\n", true},
        {"\"lab\"", "Profile 4:\n  Name:      lab\n", true},
        {"LAB", notFound, true},
        {"0", notFound, true},
        {"5", notFound, true},
        {"99999999999999999999999", notFound, true},
        {"\"Lab One", "error: quoted profile name missing terminating quote\n", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // "profile modify" with a name and no parameters just shows the profile, so it tests the
      // lookup without changing anything for the cases that follow.
      const std::string out = runVelShellProfileCommands(w, std::string("profile modify ") + c.name, c.ok);
      // rfind with position 0 can match only at the start, so this asks whether the output begins
      // with the expected text.
      EXPECT_EQ(out.rfind(c.printedStart, 0), 0u) << out;
    }

    // Without any profile nothing is found, and the list says so.
    for (const char* dir : {"p-a", "p-b", "p-c", "p-d"}) fs::remove_all(kRoot + dir);
    EXPECT_EQ(runVelShellProfileCommands(w, "profile delete 1"), notFound);
    EXPECT_EQ(runVelShellProfileCommands(w, "profile list"), "Available profiles:\nno profiles found\n");

    // A folder whose name cannot be written (a folder in its place) is no
    // missing profile: the list and the lookup name the file.
    makeProfile("p-e", "");
    // The tests run as root, whom permission bits would not stop, so a folder in the file's place
    // is what makes the write fail. The profile is made with an empty name so that this path is
    // still free.
    fs::create_directory(kRoot + "p-e/profile_name");
    const std::string unwritable = "error: cannot write " + kRoot + "p-e/profile_name\n";
    EXPECT_EQ(runVelShellProfileCommands(w, "profile list"), unwritable);
    EXPECT_EQ(runVelShellProfileCommands(w, "profile delete 1"), unwritable);
  });
}

TEST(VelShellProfile, SubcommandsAndMissingNames) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    // The full help text is kept and reused below, so only its first lines are spelled out here.
    const std::string help = runVelShellProfileCommands(w, "profile");
    EXPECT_EQ(
        help.rfind("profile :\nprofile list [verbose] - show a numbered list of existing profiles\n", 0), 0u);
    EXPECT_EQ(runVelShellProfileCommands(w, "profile -h"), help);
    // An unknown subcommand prints nothing itself and reports failure through the return value.
    // "List" shows that subcommands are matched with regard to case.
    EXPECT_EQ(runVelShellProfileCommands(w, "profile bogus", false), "");
    EXPECT_EQ(runVelShellProfileCommands(w, "profile List", false), "");
    // A missing name is answered with the error and then the whole help, and the dispatch still
    // returns true.
    for (const char* sub : {"modify", "activate", "delete"}) {
      EXPECT_EQ(runVelShellProfileCommands(w, std::string("profile ") + sub),
                "error: profile name or number required (see 'profile list')\n" + help);
    }
  });
}

TEST(VelShellProfile, CreateFromTheFactory) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    profilefix::makeFactory();
    // With profile0001 taken, the new folder must become profile0002.
    makeProfile("profile0001", "first");
    const std::string made = kRoot + "profile0002";

    // One command covers several forms: two spaces inside the quoted name shrink to one, an
    // address without a port gets https and 8096, a given port 443 is kept, and the comma at the
    // end adds no third manager. The new profile is shown as number 1 because "New Site" sorts
    // before "first".
    const std::string out = runVelShellProfileCommands(
        w, "profile create name=\"New  Site\" dirigon=192.0.2.1,192.0.2.2:443, act=ABC-1");
    EXPECT_EQ(out.rfind("new profile dir: " + made + "\nProfile 1:\n  Name:      New Site\n", 0), 0u) << out;
    EXPECT_NE(out.find("  Dirigon URL(s):\n    https://192.0.2.1:8096\n    https://192.0.2.2:443\n"
                       "  Directory: " +
                       made + "\n  Act. code: ABC-1\n  Log level: info\n\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(get(made + "/profile_name"), "New Site\n");
    // The first manager has the key without a number, and the second one starts at _2.
    EXPECT_EQ(get(made + "/mapconfig.static"),
              "map_uri=https://192.0.2.1:8096\nmap_uri_2=https://192.0.2.2:443\n");
    // The new folder is closed to other users, while the files copied into it are checked for
    // their own modes.
    EXPECT_EQ(modeOfVelShellProfileCommands(made), 0700u);
    EXPECT_EQ(get(made + "/hip.conf"), "# factory\n");
    EXPECT_EQ(modeOfVelShellProfileCommands(made + "/hip.conf"), 0644u);
    // read_symlink throws when the path is not a link, so this also shows that the link was copied
    // as a link and not replaced by the contents of its target.
    EXPECT_EQ(fs::read_symlink(made + "/shared.pem"), "/run/factory-shared.pem");
    EXPECT_EQ(modeOfVelShellProfileCommands(made + "/ca-certs"), 0700u);
    EXPECT_EQ(get(made + "/ca-certs/root.pem"), "ROOT\n");

    // A word without "=" or an unknown key: the new folder goes again.
    const std::string next = kRoot + "profile0003";
    // These three failures all name profile0003, which works because each one removes its folder
    // and so frees the number for the next. All three return true from the dispatch. A second "="
    // as in a=b=c counts as a malformed parameter, not as a value containing "=".
    EXPECT_EQ(runVelShellProfileCommands(w, "profile create name=x junk"),
              "new profile dir: " + next +
                  "\njunk: error with parameter\n\ncleaning up profile dir: " + next + "\n");
    EXPECT_FALSE(fs::exists(next));
    EXPECT_EQ(runVelShellProfileCommands(w, "profile create name=x a=b=c"),
              "new profile dir: " + next +
                  "\na=b=c: error with parameter\n\ncleaning up profile dir: " + next + "\n");
    EXPECT_EQ(runVelShellProfileCommands(w, "profile create colour=red"),
              "new profile dir: " + next +
                  "\nerror: unknown argument 'colour'\ncleaning up profile dir: " + next + "\n");
    EXPECT_FALSE(fs::exists(next));

    // An address that does not parse: the folder stays, as far as it got.
    EXPECT_EQ(runVelShellProfileCommands(w, "profile create name=y dirigon=192.0.2.1,bad^host", false),
              "new profile dir: " + next + "\ninvalid URL: bad^host\n");
    EXPECT_EQ(get(next + "/profile_name"), "y\n");
    EXPECT_FALSE(fs::exists(next + "/mapconfig.static"));

    // A factory whose "ca-certs" is a link hands on the link.
    fs::remove_all(kRoot + ".factory/ca-certs");
    fs::create_directories("/run/certs");
    fs::create_directory_symlink("/run/certs", kRoot + ".factory/ca-certs");
    // The folder left behind by the failed address still holds profile0003, so this profile
    // becomes profile0004.
    runVelShellProfileCommands(w, "profile create name=z");
    EXPECT_EQ(fs::read_symlink(kRoot + "profile0004/ca-certs"), "/run/certs");
  });
}

TEST(VelShellProfile, NewFolderNumbersGrowPastFourDigits) {
  VELOMAR_REQUIRE_ROOT();
  // No shell is needed here: getNewProfileDir is called directly on a root that is empty at first.
  velomar::test::runInPrivateMounts([] {
    fs::create_directories(kRoot);
    // The call names a folder and does not create it. The loop below makes profile0001 itself.
    EXPECT_EQ(VelShellProfileCommands::getNewProfileDir(), kRoot + "profile0001");
    for (int n = 1; n <= 9999; ++n) {
      char name[16];
      // %04d is a minimum width: 42 gives profile0042. The longest name here has 11 characters and
      // fits the buffer with its end mark.
      std::snprintf(name, sizeof name, "profile%04d", n);
      fs::create_directory(kRoot + name);
    }
    EXPECT_EQ(VelShellProfileCommands::getNewProfileDir(), kRoot + "profile10000");
    // A gap is filled before the numbers grow further: with 0042 free, the answer is profile0042
    // and not profile10000 again.
    fs::remove_all(kRoot + "profile0042");
    EXPECT_EQ(VelShellProfileCommands::getNewProfileDir(), kRoot + "profile0042");
  });
}

TEST(VelShellProfile, ModifySettings) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    const std::string dir = makeProfile("site", "Lab One", "map_uri=https://a.test:8096\n");

    // Quoted names on both sides; earlier parameters stay when a later one fails.
    EXPECT_EQ(runVelShellProfileCommands(w, "profile modify \"Lab One\" name=\"Lab Two\" act=K1")
                  .rfind("Profile 1:\n  Name:      Lab Two\n", 0),
              0u);
    EXPECT_EQ(get(dir + "/profile_name"), "Lab Two\n");
    // The act parameter ends up in the profile's settings file under the key activation_code.
    EXPECT_NE(get(dir + "/vantor.conf").find("activation_code=K1"), std::string::npos);
    // The short form diri is accepted for dirigon. The bad address ends the command in the middle:
    // name=Three before it has been written, name=Four after it is never reached, and the managers
    // stay as they were.
    EXPECT_EQ(
        runVelShellProfileCommands(w, "profile modify \"Lab Two\" name=Three diri=bad^host name=Four", false),
        "invalid URL: bad^host\n");
    EXPECT_EQ(get(dir + "/profile_name"), "Three\n");
    EXPECT_EQ(get(dir + "/mapconfig.static"), "map_uri=https://a.test:8096\n");
    EXPECT_EQ(runVelShellProfileCommands(w, "profile modify Three name=\"Four", false),
              "error: quoted profile name missing terminating quote\n");
    // A malformed parameter must not remove the folder here, as it does for "profile create",
    // since this profile existed before the command.
    EXPECT_EQ(runVelShellProfileCommands(w, "profile modify Three junk"), "junk: error with parameter\n\n");
    EXPECT_TRUE(fs::exists(dir));

    // The enrolment token stays only while it names a line the server file held.
    struct Case {
      const char* name;
      const char* before;  // null: no server file
      const char* token;
      bool kept;
    } cases[] = {
        {"token names a former line", "map_uri=https://a.test:8096\n", "map_uri=https://a.test:8096\n", true},
        {"token names another line", "map_uri=https://a.test:8096\n", "secret\n", false},
        {"token of empty lines", "\nmap_uri=https://a.test:8096\n", "\n\n", false},
        {"no server file before", nullptr, "map_uri=https://a.test:8096\n", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The previous pass left its b.test line in the server file. Removing it first makes
      // "before" the sole content, or no file at all when it is null.
      fs::remove(dir + "/mapconfig.static");
      if (c.before != nullptr) put(dir + "/mapconfig.static", c.before);
      put(dir + "/token.txt", c.token);
      runVelShellProfileCommands(w, "profile modify Three dirigon=b.test");
      EXPECT_EQ(get(dir + "/mapconfig.static"), "map_uri=https://b.test:8096\n");
      EXPECT_EQ(fs::exists(dir + "/token.txt"), c.kept);
    }
    // Managers that cannot be written stay, and so does their token.
    fs::remove(dir + "/mapconfig.static");
    // A folder in the file's place makes the write fail even for root. The token must outlive
    // that, because the managers it belongs to have not been replaced.
    fs::create_directory(dir + "/mapconfig.static");
    put(dir + "/token.txt", "secret\n");
    // The failed write is reported as a warning, and the dispatch still returns true.
    EXPECT_NE(runVelShellProfileCommands(w, "profile modify Three dirigon=c.test")
                  .find("warning: error writing Dirigon URL (file: " + dir + "/mapconfig.static)\n"),
              std::string::npos);
    EXPECT_EQ(get(dir + "/token.txt"), "secret\n");
    fs::remove(dir + "/mapconfig.static");

    // Without parameters only the profile is shown.
    const std::string shown = runVelShellProfileCommands(w, "profile modify 1");
    EXPECT_EQ(shown.rfind("Profile 1:\n", 0), 0u);
    EXPECT_EQ(shown.find("Profile 2"), std::string::npos);
  });
}

TEST(VelShellProfile, ActivateForgetsCachedValues) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    put(w.profile + "/device_id", "DEV-A\n");
    makeProfile("lab", "lab", "", "DEV-B");
    // This first read is needed to fill the cache. Without it, the check for DEV-B after the
    // activation would pass even if old values were never dropped.
    EXPECT_EQ(DeviceUtils::getDeviceID(), "DEV-A");
    EXPECT_EQ(runVelShellProfileCommands(w, "profile activate \"lab\""),
              "Changed active profile from /opt/qvl//profiles/test --> /opt/qvl//profiles/lab\n"
              "Restart the Velomar service ('service restart') to use new profile.\n");
    EXPECT_EQ(get(kRoot + ".current"), "lab\n");
    EXPECT_EQ(DeviceUtils::getDeviceID(), "DEV-B");

    // No readable ".current": the former folder shows empty.
    fs::remove(kRoot + ".current");
    EXPECT_EQ(runVelShellProfileCommands(w, "profile activate lab")
                  .rfind("Changed active profile from  --> /opt/qvl//profiles/lab\n", 0),
              0u);

    // ".current" that cannot be written.
    fs::remove(kRoot + ".current");
    fs::create_directory(kRoot + ".current");
    EXPECT_EQ(runVelShellProfileCommands(w, "profile activate lab", false),
              "error: error writing current profile info ('/opt/qvl//profiles/.current')\n");

    // A remote session activates, changes and deletes only in dragon mode.
    w.shell.remoteSession = true;
    EXPECT_EQ(runVelShellProfileCommands(w, "profile activate lab", false),
              "error: 'profile activate' is disabled in this remote session; enable it with 'dragon'\n");
    EXPECT_EQ(runVelShellProfileCommands(w, "profile modify lab name=x", false),
              "error: 'profile modify' is disabled in this remote session; enable it with 'dragon'\n");
    EXPECT_EQ(get(kRoot + "lab/profile_name"), "lab\n");
    w.shell.dragonMode = true;
    // The same command now goes through. The number is left out of the comparison, since the new
    // name may move the profile in the list.
    EXPECT_EQ(runVelShellProfileCommands(w, "profile modify lab name=x").rfind("Profile ", 0), 0u);
  });
}

// The question answered through a terminal: no keeps the profile, yes
// removes it, also the active one, whose name stays in ".current".
TEST(VelShellProfile, DeleteAfterTheQuestion) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    const std::string current = velomar::test::makeCurrentProfile("home");
    put(current + "/profile_name", "home\n");
    const std::string lab = makeProfile("lab", "lab");
    // The question needs a terminal to answer it, so the real program runs on a pseudo terminal
    // instead of the fixture's shell.
    auto p = velomar::test::PtyProcess::exec(velomar::test::velshArgv({"-c"}));
    // These bytes are the UTF-8 form of the prompt's "»". Each step waits for the expected text
    // before typing, so input is not sent ahead of the question it answers.
    ASSERT_TRUE(p->expect("\xC2\xBB "));
    p->send("profile delete lab\r");
    ASSERT_TRUE(p->expect("Deleting a profile removes its keys and cannot be undone.")) << p->output();
    ASSERT_TRUE(p->expect("Delete this profile - are you sure? (y/n)")) << p->output();
    // A carriage return is what the Enter key sends on a terminal.
    p->send("n\r");
    ASSERT_TRUE(p->expect("Not deleting profile.")) << p->output();
    // The return of the prompt means the command has ended. Checking the folder earlier could pass
    // merely because a deletion had not happened yet.
    ASSERT_TRUE(p->expect("\xC2\xBB "));
    EXPECT_TRUE(fs::exists(lab));

    p->send("profile delete home\r");
    // "home" sorts before "lab", so the active profile is number 1.
    ASSERT_TRUE(p->expect("Profile 1 (active):")) << p->output();
    ASSERT_TRUE(p->expect("(y/n)")) << p->output();
    // The question offers y/n, and the whole word in capitals must count as yes too.
    p->send("YES\r");
    ASSERT_TRUE(p->expect("Delete profile: /opt/qvl//profiles/home")) << p->output();
    ASSERT_TRUE(p->expect("\xC2\xBB "));
    // Leaving the shell in the normal way lets its exit code be checked, and the folders are
    // examined after the process is gone.
    p->send("quit\r");
    EXPECT_EQ(p->wait(), 0) << p->output();
    EXPECT_FALSE(fs::exists(current));
    EXPECT_TRUE(fs::exists(lab));
    EXPECT_EQ(get(kRoot + ".current"), "home\n");
  });
}

// A device's profile as another user meets it: each command names the
// first file or lock it may not read (or the name file it would have to
// write) and fails with exit 255, printing nothing else and changing
// nothing, instead of "no profiles found", "not found" followed by "OK",
// or a profile without its name. A profile the user may read but not
// write: the managers stay, and "dirigon set" says so without its "OK".
// The real shell as uid 65534, its locks in a folder every user may use,
// so that only the shape decides.
TEST(VelshAsAnotherUser, ProfileCommandsNameWhatTheUserMayNotRead) {
  VELOMAR_REQUIRE_ROOT();
  const std::string site = kRoot + "site1";
  const std::string nameFile = site + "/profile_name";
  // Builds the complete error line, including the newline, so that it can be compared with the
  // whole output. The first argument is the right that is missing, "read" or "write".
  const auto denied = [](const std::string& what, const std::string& path) {
    return "error: you lack the right to " + what + " " + path +
           ". Run velsh as root or as the service's user.\n";
  };
  // Each value takes one right away from an otherwise readable profile, except Readable, which
  // takes none. The table below names the path each command meets first, which can differ for the
  // same shape: with the folder closed, "profile list" stops at profile_name and "license" at
  // device_id.
  enum class Shape {
    NameRootsOwn,          // 0640, as root's own writes of it leave it
    FolderRootsOwn,        // 0700, as "profile create" makes it
    ProfilesRootRootsOwn,  // the profiles' root 0700
    ManagersLockRootsOwn,  // the lock a root process made, 0600
    SettingsLockRootsOwn,
    StateRootsOwn,      // the agent's session state, 0600
    StateLockRootsOwn,  // the lock of that state
    NoName,             // no name file yet, in a folder only root may write
    Readable,           // every file and lock, but only root may write
  };
  // Indexed by the number of the enum value, so the order must match Shape exactly. A new shape
  // needs a name at the same position.
  const char* const shapeNames[] = {"name file root's",
                                    "folder root's",
                                    "profiles' root root's",
                                    "managers' lock root's",
                                    "settings' lock root's",
                                    "session state root's",
                                    "session state's lock root's",
                                    "no name file",
                                    "readable"};
  struct Case {
    Shape shape;
    const char* command;
    std::string printed;  // the whole output, or a line of it for a readable profile
  } cases[] = {
      {Shape::NameRootsOwn, "profile list", denied("read", nameFile)},
      {Shape::NameRootsOwn, "profile list verbose", denied("read", nameFile)},
      {Shape::NameRootsOwn, "profile activate site1", denied("read", nameFile)},
      {Shape::NameRootsOwn, "profile activate 1", denied("read", nameFile)},
      {Shape::NameRootsOwn, "profile modify site1 dirigon=192.0.2.9", denied("read", nameFile)},
      {Shape::NameRootsOwn, "profile delete 1", denied("read", nameFile)},
      {Shape::NameRootsOwn, "dirigon set 192.0.2.9", denied("read", nameFile)},
      {Shape::NameRootsOwn, "conf dirigon 192.0.2.9", denied("read", nameFile)},
      {Shape::NameRootsOwn, "status", denied("read", nameFile)},
      {Shape::FolderRootsOwn, "profile list", denied("read", nameFile)},
      {Shape::FolderRootsOwn, "dirigon set 192.0.2.9", denied("read", nameFile)},
      {Shape::FolderRootsOwn, "license", denied("read", site + "/device_id")},
      {Shape::ProfilesRootRootsOwn, "profile list", denied("read", kRoot)},
      {Shape::ProfilesRootRootsOwn, "profile activate site1", denied("read", kRoot)},
      {Shape::ProfilesRootRootsOwn, "dirigon set 192.0.2.9", denied("read", kRoot)},
      {Shape::ManagersLockRootsOwn, "profile list", denied("read", "/tmp/lock/mapconfig.static.lock")},
      {Shape::ManagersLockRootsOwn, "dirigon set 192.0.2.9",
       denied("read", "/tmp/lock/mapconfig.static.lock")},
      {Shape::SettingsLockRootsOwn, "profile list verbose", denied("read", "/tmp/lock/vantor.conf.lock")},
      {Shape::StateRootsOwn, "dirigon set 192.0.2.9", denied("read", site + "/map.state")},
      {Shape::StateLockRootsOwn, "dirigon set 192.0.2.9", denied("read", "/tmp/lock/map.state.lock")},
      {Shape::NoName, "profile list", denied("write", nameFile)},
      {Shape::NoName, "profile activate site1", denied("write", nameFile)},
      {Shape::Readable, "dirigon set 192.0.2.9",
       "warning: error writing Dirigon URL (file: " + site + "/mapconfig.static)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " (" + shapeNames[static_cast<int>(c.shape)] + ")");
    // Each case gets its own mounts, so modes and lock files of one shape do not carry over to the
    // next.
    velomar::test::runInPrivateMounts([&] {
      const std::string managers = "map_uri=https://manager.example.net:8096\n";
      makeProfile("site1", c.shape == Shape::NoName ? "" : "site1", managers, "site1-0001");
      put(site + "/vantor.conf", "log_level=INFO\n");
      put(site + "/map.state", "map.url=https://manager.example.net:8096\nmap.connected=true\n");
      put(kRoot + ".current", "site1\n");
      // The modes are set outright so that the umask of the test run does not matter. In the
      // NoName shape there is no profile_name, and the failed chmod on it is ignored on purpose of
      // that shape's setup.
      for (const char* file : {"profile_name", "device_id", "mapconfig.static", "vantor.conf", "map.state"})
        ::chmod((site + "/" + file).c_str(), 0644);
      ::chmod((kRoot + ".current").c_str(), 0644);
      // Access is opened for everyone first, and the switch below then takes back the one right
      // the shape is about. In the other order, the restriction could be undone again.
      velomar::test::openPathToOthers(nameFile);
      // Every user may create locks here, and the sticky bit keeps them from removing those of
      // others. Without this, a case could fail on a lock it is not about, so the case stops if
      // the mode cannot be set.
      ASSERT_EQ(::chmod("/tmp/lock", 01777), 0);
      switch (c.shape) {
        // uid and gid 65534 are neither the owner nor in the group of root's file, so 0640 leaves
        // them no access.
        case Shape::NameRootsOwn:
          ::chmod(nameFile.c_str(), 0640);
          break;
        case Shape::FolderRootsOwn:
          ::chmod(site.c_str(), 0700);
          break;
        case Shape::ProfilesRootRootsOwn:
          ::chmod(kRoot.c_str(), 0700);
          break;
        case Shape::ManagersLockRootsOwn:
        case Shape::SettingsLockRootsOwn:
        case Shape::StateLockRootsOwn: {
          // The lock file has to exist before the shell starts. With root as owner and mode 0600,
          // the other user can neither open it nor make a lock of its own under that name.
          const std::string lock = c.shape == Shape::ManagersLockRootsOwn ? "/tmp/lock/mapconfig.static.lock"
                                   : c.shape == Shape::SettingsLockRootsOwn ? "/tmp/lock/vantor.conf.lock"
                                                                            : "/tmp/lock/map.state.lock";
          put(lock, "");
          ::chmod(lock.c_str(), 0600);
          break;
        }
        case Shape::StateRootsOwn:
          ::chmod((site + "/map.state").c_str(), 0600);
          break;
        // Nothing is taken away here: NoName differs by its missing file, and Readable by root's
        // ownership of files that others may read.
        case Shape::NoName:
        case Shape::Readable:
          break;
      }
      // --clear-groups matters as much as the ids: a group kept from root could still open a file
      // with mode 0640. The variable points the shell to the lock folder prepared above.
      std::vector<std::string> argv{"setpriv",        "--reuid=65534", "--regid=65534",
                                    "--clear-groups", "env",           "QVL_LOCK_DIR=/tmp/lock"};
      for (const std::string& word : velomar::test::velshArgv({"-c", "--", c.command})) argv.push_back(word);
      const velomar::test::RunResult r = velomar::test::run(argv);
      EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
      if (c.shape == Shape::Readable) {
        // A readable profile prints more than the warning, so its line is searched for, and the
        // absence of "OK" is checked separately.
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find("OK\n"), std::string::npos) << r.out;
      } else {
        // The whole standard output must equal the one error line, which rules out any extra
        // message. Standard error is shown on a mismatch but not compared.
        EXPECT_EQ(r.out, c.printed) << r.err;
      }
      // Nothing changed: the current profile, its managers, its name.
      EXPECT_EQ(get(kRoot + ".current"), "site1\n");
      // These checks run with root's rights, so they can read the files whatever the shape closed
      // to the other user.
      EXPECT_EQ(get(site + "/mapconfig.static"), managers);
      // The NoName commands must not leave a name file behind, and in the other shapes the
      // existing one must still be there.
      EXPECT_EQ(fs::exists(nameFile), c.shape != Shape::NoName);
    });
  }
}
