// Process-wide facts about the device: its folders, the product definition,
// small file and text helpers, and running external commands. Every member
// is static; each fact is worked out on first use and kept, an empty value
// meaning "not known yet".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

class IPAddress;
class IPCidr;
class JsonArray;
class JsonHash;
class NetInterface;

// The built-in model ("ZVKns"); an executable built for other hardware
// defines its own.
const char* velomarBuiltInModel();

class DeviceUtils {
 public:
  enum PathType { CONFIG_PATH = 0, STATE_PATH = 1, RUN_PATH = 2 };

  DeviceUtils() = default;
  virtual ~DeviceUtils() = default;

  // Folders. A resolved folder is empty (names relative to the working
  // folder) or ends with "/"; the name is appended as it is.
  static std::string getPath(PathType type, const char* name);
  static std::string getConfigPath(const char* name);
  static std::string getStatePath(const char* name);
  static std::string getRunPath(const char* name);
  static void initialize();
  static bool staticallyInitialized();
  static void resetPaths();
  static void resetCachedVars();
  static std::string determineWorkingDir();

  // Product definition.
  static std::string getArchitecture();
  static std::string getProduct();
  static std::string getProductType();
  static std::string getModel();
  static std::string getDisplayModel();
  static std::string getPlatform();
  static bool readProductDefinition();
  static int getProductDefinitionFromInclude();

  // File and text helpers; they log nothing.
  static bool readFile1(const std::string& path, std::string& out);
  static bool readFile2(const std::string& path, std::vector<std::string>& lines);
  static bool readFile3(const std::string& path, std::vector<char>& bytes);
  static bool readLines(std::istream& in, std::vector<std::string>& lines);
  static bool readLink(const std::string& path, std::string& out);
  static bool realPath(const std::string& path, std::string& out);
  static int countLines(const std::string& path);
  static int countLines(std::istream& in);
  template <typename Container>
  static std::string join(const Container& items, const std::string& separator) {
    std::ostringstream os;
    bool first = true;
    for (const auto& item : items) {
      if (!first) os << separator;
      os << item;
      first = false;
    }
    return os.str();
  }
  static std::string& toLower(std::string& text);
  static bool isIpAddress(const std::string& text);
  static uint32_t s_to_uint32(const std::string& text);
  static uint64_t s_to_uint64(const std::string& text);
  static int hex_to_bin(const char* hex, unsigned char* out, int max);
  static std::string bytes_to_hex_string(const unsigned char* bytes, size_t n);

  // Commands. runCmd runs a line through "/bin/sh"; status: 0, the exit
  // code, or -1 when the command could not be run or was ended by a signal.
  static bool runCmd(const std::string& cmd, int& status, bool log, const std::function<void()>& poll);
  static bool runCmd(const std::string& cmd, bool log, const std::function<void()>& poll);
  static bool runCmdOutput(const std::string& cmd, std::string& out, bool log);
  // The same without a shell: argv[0] is the program's path, the output
  // is its standard output only. False when it cannot be started.
  static bool runArgsOutput(const std::vector<std::string>& argv, std::string& out, bool log);
  // Direct starts without a shell: (process id, status); flags bit 0 silences
  // standard output, bit 1 standard error.
  static std::pair<int, int> execCmd(const std::string& path, const std::vector<std::string>& args, bool wait,
                                     unsigned flags);
  static std::pair<int, int> execCmd(const std::string& cmdline, bool wait, unsigned flags);
  // Read end of a pipe carrying the child's output and errors, or -1.
  static int execCmdRedirOut(const std::string& path, const std::vector<std::string>& args);
  static int execCmdRedirOut(const std::string& cmdline);
  static bool dropPrivileges(const std::string& username);
  static void foreachFileDescriptor(const std::function<void(int)>& fn);
  static void closeFileDescriptors(const std::set<int>& keep);
  static int parse_fd(const char* name);
  static std::vector<int> pgrep(const std::string& name);
  static std::streampos seek_to_tail(std::ifstream& fs, int lines);
  // Shell lines for the manager check; every outside value is quoted.
  static std::string& get_resolvectl_cmd(std::string& out, const std::string& name);
  static std::string& get_nslookup_cmd(std::string& out, const std::string& name);
  static std::string& get_curl_base_cmd(std::string& out);
  // The text as one single-quoted shell word, for values put into a shell line.
  static std::string shellQuote(const std::string& text);
  // Removes every occurrence of each of chars from text, in place.
  static std::string& removeChars(std::string& text, const char* chars);

  // Operating system and platform. The distribution name of the os-release
  // file is read once and kept.
  static bool isLinuxPlatform(const std::string& name, const char* file);
  static bool isPlatformUbuntu();
  static bool isPlatformDebian();
  static bool isPlatformWindRiver();
  static bool isPlatformOpenWrt();
  static bool isPlatformRhel();
  static bool isGatewayService();
  static bool getLinuxCodename(std::string& out, const char* file);
  static bool runningOnTarget();
  static std::string getContainerOrchestrator();
  static bool havePelorinNetconfig();
  static bool isHipMapEnabled();
  static bool isDirigon() { return false; }
  static bool isFirmware() { return false; }
  static bool hipbrExists() { return true; }
  static bool isSystemBooted() { return true; }
  static int getNumberOfProcessors();
  static std::string getHostName();
  static std::string getVersion();
  static bool hasRequiredVersion(const std::string& minimum);
  static bool isMinimumVersion(const std::string& version, const std::string& minimum);
  static std::vector<int> toIntVector(const std::vector<std::string>& parts);
  static int versionCompare(const std::string& a, const std::string& b);
  static bool checkCloudAttributes(std::string& out);

  // Identity files of the configuration folder.
  static std::string getDeviceID();
  static std::string getQTF_UID();
  static void reloadIdentity();
  static std::string getKeystorePassword();
  static std::string getLSI();
  static void setLSI(const std::string& text);
  static std::string getLSIPrefix();
  static void reloadLSIPrefix();
  static std::string getLSIPrefix(const std::string& address);
  static bool isLsi(const std::string& address);
  static std::string getQVLPrivateKeyFilename();
  static std::string getQVLPrivateKeyPath();
  static std::string getQVLDeviceCertPath();
  static bool isProvisioned();
  static std::string getMapCertFingerprint();
  static void setMapCertFingerprint(const std::string& fingerprint);
  static std::string getMapPrivateKeyFilename();
  static std::string getMapPrivateKeyPath();
  static std::string getMapDeviceCertPath();
  static bool hasCcert();
  static std::string getCACertsPath();
  static std::string getQVLCACertsPath();
  static std::string getCN(const std::string& subject);
  static bool shouldCustomlyEncryptDeviceKey() { return false; }

  // Identity checks and overlay identities of the device and the manager.
  static bool verifyDeviceId(bool quiet);
  // [HIT/28, LSI/8], or empty when no identity is found.
  static std::vector<IPCidr> loadIdentity();
  static bool loadDirigonIdentity(IPAddress& hit, IPAddress* lsi);

  // Main configuration file and device state.
  static std::string getDefaultConfigFullName();
  static bool getVantorConfig(std::map<std::string, std::string>& out, char separator);
  static std::string getVantorConfigValue(const std::string& key);
  // Refuses a key or value holding a line break.
  static bool setVantorConfigValue(const std::string& key, const std::string& value);
  static void getHipOptions(JsonHash& out);
  static bool checkMAPConnected();
  static bool checkFactoryReset();
  static bool inDiagMode();
  static bool havePlatformConfig();
  static std::string getFirmwareRev();
  static std::string getFirmwareInstallDate();
  static std::string getPersistFirmwareRev();
  static std::string getSerialNumber();
  static void getEssentialConfigFiles(std::vector<std::string>& out);
  static int writeEvent(const char*, const char*) { return 0; }
  [[noreturn]] static void restartHip();
  static void restoreIPConfig();
  static int createReaderFifo(const std::string& path);
  // Defined with NetInterface in the common models' library.
  static void getInterfaces(std::vector<NetInterface>& out, bool perAddress);

  // Capabilities and hotfixes. An empty set counts as not loaded.
  static void loadCapabilities();
  static JsonArray* getCapabilities();
  static JsonHash* getCapabilitiesHash();
  static bool haveCapability(const std::string& name);
  static bool haveCapabilityPartial(const std::string& text);
  static bool addCapability(const std::string& name, bool persist);
  static bool removeCapability(const std::string& name);
  static bool removeCapabilityPartial(const std::string& text);
  static void writeCapabilities() {}
  static JsonArray* getHotfixList();
  static std::set<std::string> loadHotfixList();

  // The manager's address in "mapconfig.static".
  static std::string getDirigonApiURL(bool keepPort);
  static std::string getDirigonBaseURL(bool keepPort, unsigned index);
  static bool hasDirigonAddress();
  static bool configureMapPort(int port);
  static bool escapeStringForURI(std::string& text);
  static size_t curlWriteCallback(void* data, size_t size, size_t count, void* target);

 protected:
  static std::string paths[9];

  static std::string architecture;
  static std::string product;
  static std::string product_type;
  static std::string model;
  static std::string display_model;
  static std::string platform;

  static std::string device_id;
  static std::string qtf_uid;
  static std::string lsi;
  static std::string lsi_prefix;
  static std::string map_cert_fingerprint;
  static std::string os_release_name;
  static std::string fw_rev;
  static std::string fw_install_date;
  static std::string persist_fw_rev;
  static std::string serial_number;
  static std::set<std::string> capabilities;

 private:
  static bool isAppProductType();
};

std::string splitCmdLine(const std::string& cmdline, std::vector<std::string>& args);
// Runs the program with fdOut, fdErr and fdIn (each -1 for the caller's own)
// as its standard descriptors and no other.
std::pair<int, int> doExecCmd(const std::string& path, const std::vector<std::string>& args, int wait,
                              int fdOut, int fdErr, int fdIn = -1);

// True when the main configuration file asks for the device key to be
// protected by a pass phrase.
bool shouldEncryptKey();
