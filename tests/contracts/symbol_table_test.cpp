// The names that other builds link against, read with nm from what the build
// delivers: the quemon program, the register library, the checksum library,
// and the host and soft-processor object modules. Each name is checked as
// the linker sees it -- a plain C name, or a C++ name whose demangled form
// is the whole signature -- and as defined or needed, so that a rename, a
// changed parameter type or a lost extern "C" fails here before it fails a
// program built elsewhere.
#include <ctype.h>
#include <cxxabi.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

enum class Built {
  kQuemon,
  kDa2vidu,
  kIpsum,  // program, libraries
  kSimfeed,
  kWireform,
  kPloth,  // host modules
  kBitstep,
  kBitstepWsll,
  kBitstepWsll1,
  kHwsync,  // soft-processor modules
};

struct BuiltFile {
  const char *label;
  std::string path;
  const char *nm;
  bool delivered_module;  ///< an object module: it defines nothing beyond its rows
};

const std::map<Built, BuiltFile> &built_files() {
  static const std::map<Built, BuiltFile> kFiles = {
      {Built::kQuemon, {"quemon", QM_QUEMON_PROGRAM, QM_HOST_NM, false}},
      {Built::kDa2vidu, {"libda2vidu.a", QM_DA2VIDU_LIBRARY, QM_HOST_NM, false}},
      {Built::kIpsum, {"libipsum.a", QM_IPSUM_LIBRARY, QM_HOST_NM, false}},
      {Built::kSimfeed, {"simfeed.o", QM_OBJ_DIR "/simfeed.o", QM_HOST_NM, true}},
      {Built::kWireform, {"wireform.o", QM_OBJ_DIR "/wireform.o", QM_HOST_NM, true}},
      {Built::kPloth, {"ploth.o", QM_OBJ_DIR "/ploth.o", QM_HOST_NM, true}},
      {Built::kBitstep, {"bitstep.o", QM_OBJ_DIR "/bitstep.o", QM_MIPS_NM, true}},
      {Built::kBitstepWsll, {"bitstep_wsll.o", QM_OBJ_DIR "/bitstep_wsll.o", QM_MIPS_NM, true}},
      {Built::kBitstepWsll1, {"bitstep_wsll1.o", QM_OBJ_DIR "/bitstep_wsll1.o", QM_MIPS_NM, true}},
      {Built::kHwsync, {"hwsync.o", QM_OBJ_DIR "/hwsync.o", QM_MIPS_NM, true}},
  };
  return kFiles;
}

enum Linkage { kC, kCxx };
enum Role { kFunction, kData, kNeeded };

struct Contract {
  Built file;
  Linkage linkage;
  Role role;
  const char *name;  ///< the C name, or the demangled C++ signature
  unsigned size;     ///< data: its size in bytes (0: any)
};

const Contract kContracts[] = {
    // quemon's entry points.
    {Built::kQuemon, kC, kFunction, "main", 0},
    {Built::kQuemon, kCxx, kFunction, "processArgs(int, char**)", 0},
    {Built::kQuemon, kCxx, kFunction, "usage()", 0},
    {Built::kQuemon, kCxx, kFunction, "InitNetwork(char const*)", 0},
    {Built::kQuemon, kCxx, kFunction, "ReceivePackets()", 0},
    {Built::kQuemon, kCxx, kFunction,
     "ReceiveSinglePacket(unsigned char*, pcap_pkthdr const*, unsigned char const*)", 0},
    {Built::kQuemon, kCxx, kFunction, "CloseNetwork()", 0},
    {Built::kQuemon, kCxx, kFunction, "processOfflinePkts()", 0},

    // The register library: plain C names, the identification block's sizes.
    {Built::kDa2vidu, kC, kFunction, "check_iface", 0},
    {Built::kDa2vidu, kC, kFunction, "openDescriptor", 0},
    {Built::kDa2vidu, kC, kFunction, "readReg", 0},
    {Built::kDa2vidu, kC, kFunction, "writeReg", 0},
    {Built::kDa2vidu, kC, kFunction, "read_info", 0},
    {Built::kDa2vidu, kC, kFunction, "closeDescriptor", 0},
    {Built::kDa2vidu, kC, kFunction, "printHello", 0},
    {Built::kDa2vidu, kC, kData, "de2_device_id", 4},
    {Built::kDa2vidu, kC, kData, "de2_revision", 4},
    {Built::kDa2vidu, kC, kData, "de2_device_str", 120},

    {Built::kIpsum, kC, kFunction, "ip_checksum", 0},

    // The sender, and what it takes from the program that links it.
    {Built::kSimfeed, kCxx, kFunction, "Simfeed::Simfeed(Args&)", 0},
    {Built::kSimfeed, kCxx, kFunction, "Simfeed::init()", 0},
    {Built::kSimfeed, kCxx, kFunction, "Simfeed::send_sim_start()", 0},
    {Built::kSimfeed, kCxx, kFunction, "Simfeed::mark_pkts()", 0},
    {Built::kSimfeed, kCxx, kFunction, "Simfeed::wait_for_mark(unsigned int)", 0},
    {Built::kSimfeed, kCxx, kFunction,
     "Simfeed::send_burst(NetLinkMsg&, pkt_descr*, send_state&, unsigned int, "
     "unsigned long long (*)(), unsigned int (*)(), unsigned int)",
     0},
    {Built::kSimfeed, kCxx, kFunction, "Simfeed::go()", 0},
    {Built::kSimfeed, kC, kData, "burst_id", 4},
    {Built::kSimfeed, kCxx, kNeeded, "NetLink::NetLink(int)", 0},
    {Built::kSimfeed, kCxx, kNeeded, "NetLink::~NetLink()", 0},
    {Built::kSimfeed, kCxx, kNeeded, "NetLink::init()", 0},
    {Built::kSimfeed, kCxx, kNeeded, "NetLink::send(NetLinkMsg&, int)", 0},
    {Built::kSimfeed, kCxx, kNeeded, "NetLink::send_custom_hdr(NetLinkMsg&, int)", 0},
    {Built::kSimfeed, kCxx, kNeeded, "NetLink::receive(NetLinkMsg&, long, long)", 0},
    {Built::kSimfeed, kCxx, kNeeded, "NetLinkMsg::NetLinkMsg(int)", 0},
    {Built::kSimfeed, kCxx, kNeeded, "NetLinkMsg::~NetLinkMsg()", 0},
    {Built::kSimfeed, kCxx, kNeeded, "NetLinkMsg::setLength(int)", 0},
    {Built::kSimfeed, kCxx, kNeeded, "get_now_ns()", 0},

    {Built::kWireform, kC, kFunction, "build_packet", 0},
    {Built::kWireform, kC, kNeeded, "ip_checksum", 0},

    {Built::kPloth, kC, kFunction, "anl_plothpool", 0},

    // Soft-processor modules: bare names; the suffixed builds call the plain
    // build's lrshift.
    {Built::kBitstep, kC, kFunction, "lshift", 0},
    {Built::kBitstep, kC, kFunction, "div_rshift", 0},
    {Built::kBitstep, kC, kFunction, "lrshift", 0},
    {Built::kBitstep, kC, kFunction, "arshift", 0},
    {Built::kBitstepWsll, kC, kFunction, "lshift_wsll", 0},
    {Built::kBitstepWsll, kC, kFunction, "div_rshift_wsll", 0},
    {Built::kBitstepWsll, kC, kFunction, "lrshift_wsll", 0},
    {Built::kBitstepWsll, kC, kFunction, "arshift_wsll", 0},
    {Built::kBitstepWsll, kC, kNeeded, "lrshift", 0},
    {Built::kBitstepWsll1, kC, kFunction, "lshift_wsll1", 0},
    {Built::kBitstepWsll1, kC, kFunction, "div_rshift_wsll1", 0},
    {Built::kBitstepWsll1, kC, kFunction, "lrshift_wsll1", 0},
    {Built::kBitstepWsll1, kC, kFunction, "arshift_wsll1", 0},
    {Built::kBitstepWsll1, kC, kNeeded, "lrshift", 0},
    {Built::kHwsync, kC, kFunction, "nf_tid", 0},
    {Built::kHwsync, kC, kFunction, "nf_lock", 0},
    {Built::kHwsync, kC, kFunction, "nf_unlock", 0},
    {Built::kHwsync, kC, kFunction, "relax", 0},
};

// One line of `nm -S`: the raw (mangled) name and, for a C++ name, its
// demangled form.
struct NmSymbol {
  std::string raw, demangled;
  char type = '?';
  unsigned long size = 0;  // 0 when nm gives none
};

std::string demangle(const std::string &raw) {
  int status = 0;
  char *d = abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : "";
  free(d);
  return out;
}

// The symbols of a file (every member of an archive), or an empty list and
// a non-zero status if nm fails.
std::vector<NmSymbol> read_symbols(const BuiltFile &f, int *status) {
  std::vector<NmSymbol> out;
  const std::string command = std::string(f.nm) + " -S '" + f.path + "' 2>&1";
  FILE *p = popen(command.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    NmSymbol s;
    if (w.size() == 2 && w[0].size() == 1) {  // "U name"
      s.type = w[0][0];
      s.raw = w[1];
    } else if (w.size() == 3 && w[1].size() == 1) {  // "addr T name"
      s.type = w[1][0];
      s.raw = w[2];
    } else if (w.size() == 4 && w[2].size() == 1) {  // "addr size T name"
      s.type = w[2][0];
      s.size = std::stoul(w[1], nullptr, 16);
      s.raw = w[3];
    } else {
      continue;  // an archive member's header, a blank line
    }
    if (s.raw.rfind("_Z", 0) == 0) s.demangled = demangle(s.raw);
    out.push_back(s);
  }
  return out;
}

const std::vector<NmSymbol> &symbols_of(Built b) {
  static std::map<Built, std::vector<NmSymbol>> cache;
  auto it = cache.find(b);
  if (it == cache.end()) {
    int status = 0;
    it = cache.emplace(b, read_symbols(built_files().at(b), &status)).first;
    EXPECT_EQ(status, 0) << built_files().at(b).nm << " failed on " << built_files().at(b).path;
  }
  return it->second;
}

bool names(const NmSymbol &s, const Contract &c) {
  return c.linkage == kC ? s.raw == c.name : !s.demangled.empty() && s.demangled == c.name;
}

// A strong global definition: not undefined, not weak (V, W: inline
// functions and the like, which any object may carry).
bool is_global_definition(char type) {
  return type >= 'A' && type <= 'Z' && type != 'U' && type != 'V' && type != 'W';
}

// The name a near miss would share with the contract's: "send" of
// "NetLink::send(NetLinkMsg&, int)", "~NetLink" of its destructor.
std::string base_name(const std::string &name) {
  std::string n = name.substr(0, name.find('('));
  const size_t colons = n.rfind("::");
  return colons == std::string::npos ? n : n.substr(colons + 2);
}

// What nm lists under names like the contract's, one per line, so that a
// failure shows the renamed or retyped symbol beside the expected one.
std::string near_misses(const std::vector<NmSymbol> &syms, const Contract &c) {
  const std::string base = base_name(c.name);
  std::string seen;
  for (const NmSymbol &s : syms) {
    const std::string shown = s.demangled.empty() ? s.raw : s.demangled;
    if (shown.find(base) == std::string::npos) continue;
    seen += std::string("\n    ") + s.type + " " + shown;
    if (!s.demangled.empty()) seen += "  [" + s.raw + "]";
  }
  return seen.empty() ? " nothing like it" : seen;
}

void PrintTo(const Contract &c, std::ostream *os) {
  *os << built_files().at(c.file).label << ": " << c.name;
}

class LinkedName : public ::testing::TestWithParam<Contract> {};

TEST_P(LinkedName, IsThereAsOtherBuildsLinkIt) {
  const Contract &c = GetParam();
  const BuiltFile &file = built_files().at(c.file);
  const std::vector<NmSymbol> &syms = symbols_of(c.file);
  ASSERT_FALSE(syms.empty()) << "no symbols read from " << file.path;

  bool defined = false, needed = false;
  for (const NmSymbol &s : syms) {
    if (!names(s, c)) continue;
    if (s.type == 'U') {
      needed = true;
      continue;
    }
    if (c.role == kFunction) {
      EXPECT_EQ(s.type, 'T') << file.label << ": " << c.name << " is not a global function";
    } else if (c.role == kData) {
      EXPECT_TRUE(s.type == 'D' || s.type == 'B')
          << file.label << ": " << c.name << " is '" << s.type << "', not global data";
      if (c.size != 0) {
        EXPECT_EQ(s.size, c.size) << file.label << ": size of " << c.name;
      }
    }
    defined = true;
  }
  if (c.role == kNeeded) {
    EXPECT_TRUE(needed && !defined)
        << file.label << " must take " << c.name
        << " from the linking program; nm shows:" << near_misses(syms, c);
  } else {
    EXPECT_TRUE(defined) << file.label << " does not define " << c.name
                         << "; nm shows:" << near_misses(syms, c);
  }
}

INSTANTIATE_TEST_SUITE_P(Contracts, LinkedName, ::testing::ValuesIn(kContracts),
                         [](const ::testing::TestParamInfo<Contract> &info) {
                           std::string n = std::string(built_files().at(info.param.file).label) +
                                           "_" + info.param.name;
                           for (char &ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return info.param.role == kNeeded ? n + "_needed" : n;
                         });

// A delivered module exports only its contract: any further global name
// could collide with one of the linking program's own.
TEST(DeliveredModules, DefineNothingBeyondTheirContract) {
  for (const auto &[built, file] : built_files()) {
    if (!file.delivered_module) continue;
    std::set<std::string> want;
    for (const Contract &c : kContracts)
      if (c.file == built && c.role != kNeeded) want.insert(c.name);
    std::set<std::string> got;
    for (const NmSymbol &s : symbols_of(built))
      if (is_global_definition(s.type) && s.raw.rfind("__", 0) != 0)  // not the sanitizers' own
        got.insert(s.demangled.empty() ? s.raw : s.demangled);
    EXPECT_EQ(got, want) << file.label;
  }
}

// What the modules take from the program that links them, exactly: a new
// outside C++ name (a helper of ours) would be one that the program of
// another build does not have. The soft-processor modules need nothing but
// what their rows say; the host modules' calls into the C library and the
// C++ runtime are not the linking program's to supply.
TEST(DeliveredModules, NeedNothingElseFromTheLinkingProgram) {
  for (const auto &[built, file] : built_files()) {
    if (!file.delivered_module) continue;
    const bool soft_processor = std::string(file.nm) == QM_MIPS_NM;
    std::set<std::string> want;
    for (const Contract &c : kContracts)
      if (c.file == built && c.role == kNeeded && (soft_processor || c.linkage == kCxx))
        want.insert(c.name);
    std::set<std::string> got;
    for (const NmSymbol &s : symbols_of(built)) {
      if (s.type != 'U') continue;
      if (soft_processor) {
        got.insert(s.raw);
      } else if (!s.demangled.empty() && s.raw.rfind("_ZT", 0) != 0 &&
                 s.demangled.rfind("std::", 0) != 0 && s.demangled.rfind("operator ", 0) != 0 &&
                 s.demangled.rfind("__cxxabiv1::", 0) != 0) {
        got.insert(s.demangled);
      }
    }
    EXPECT_EQ(got, want) << file.label;
  }
}

}  // namespace
