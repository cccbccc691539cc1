// softcpu-run as a user meets it: output, exit status and messages.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/softcpu-model/hostile_elf.hpp"
#include "lib/softcpu-model/softcpu.hpp"
#include "tests/support/testkit.hpp"

namespace {

struct Outcome {
  // No program exits with -1, so an Outcome that was never filled in matches none of the statuses
  // 0, 1 and 2 expected below.
  int status = -1;
  std::string out;  // standard output, then standard error
};

// Runs softcpu-run with args split at spaces (no argument holds one).
Outcome run(const std::string &args) {
  std::vector<std::string> argv = {testkit::program_path("softcpu-run")};
  // Splitting at white space means an empty args gives no words at all, so the program then runs
  // with only its own name.
  std::istringstream words(args);
  for (std::string word; words >> word;) argv.push_back(word);
  testkit::RunOptions together;
  // With both streams in one string, a test that compares the whole output also notices a stray
  // line on either of them.
  together.stderr_to_stdout = true;
  together.timeout_seconds = 60;  // a guard against a hang, not a speed check
  const testkit::RunResult r = testkit::run_program(argv, together);
  return {r.status, r.out};
}

const std::string kPlain = std::string(SOFTCPU_IMAGE_DIR) + "/bitstep.elf";
const std::string kWsll = std::string(SOFTCPU_IMAGE_DIR) + "/bitstep_wsll.elf";
const std::string kFixture = std::string(SOFTCPU_IMAGE_DIR) + "/machine_fixture.elf";

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller starts a program on it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(SoftcpuRun, PrintsResultAndInstructionCount) {
  // The expected -5 is the routine's own answer and is not a slip: a plain arithmetic shift of -8
  // by 1 would give -4.
  Outcome r = run(kPlain + " arshift -8 1");
  EXPECT_EQ(r.status, 0) << r.out;
  // rfind with position 0 can match only at the start, so this is a prefix test. It leaves the
  // instruction count open.
  EXPECT_EQ(r.out.rfind("result 0xfffffffb -5\ninstructions ", 0), 0u) << r.out;

  // The operand counts as unsigned: 4294967295 / 3 = 1431655765, while as a signed -1 it would
  // give 0.
  r = run("--allow-sll2 " + kWsll + " div_rshift_wsll 0xFFFFFFFF 3");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("result 0x55555555 1431655765\n", 0), 0u) << r.out;

  // The count is the model's: lshift(1, 0) is 5 instructions.
  r = run("-v " + kPlain + " lshift 1 0");
  // The old values are 0x5a000000 plus the register number (v0 is 2, t0 is 8, t1 is 9). Comparing
  // the whole output also shows that no other register is reported.
  EXPECT_EQ(r.out,
            "result 0x00000001 1\ninstructions 5\n"
            "changed v0 0x5a000002 -> 0x00000001\n"
            "changed t0 0x5a000008 -> 0x00000000\n"
            "changed t1 0x5a000009 -> 0x00000000\n");

  // HI and LO are in the report too.
  r = run(kFixture + " f_hilo 0x11 0x22 --registers");
  EXPECT_EQ(r.status, 0) << r.out;
  // HI and LO continue the numbering after the 32 general registers, hence 0x20 and 0x21 in their
  // old values.
  EXPECT_NE(r.out.find("changed hi 0x5a000020 -> 0x00000011\n"
                       "changed lo 0x5a000021 -> 0x00000022\n"),
            std::string::npos)
      << r.out;
}

// Options may follow the operands, while a negative number stays a routine
// argument; "--" ends the options.
TEST(SoftcpuRun, OptionsGoAnywhereAndNegativeNumbersStayArguments) {
  const std::string changed =
      "result 0x00000001 1\ninstructions 5\n"
      "changed v0 0x5a000002 -> 0x00000001\n"
      "changed t0 0x5a000008 -> 0x00000000\n"
      "changed t1 0x5a000009 -> 0x00000000\n";
  // The operands mix signs and bases: -0x10 is -16, which shifted left by 1 gives -32, and -1 is
  // 0xffffffff, whose logical shift right by 31 leaves 1.
  const struct {
    std::string args;
    std::string out;  // the whole output, or its start
  } cases[] = {
      {kPlain + " lshift 1 0 --registers", changed},
      {kPlain + " lshift -v 1 0", changed},
      {kPlain + " arshift -8 1 -v", "result 0xfffffffb -5\ninstructions "},
      {kPlain + " lshift -0x10 1", "result 0xffffffe0 -32\ninstructions "},
      {kWsll + " div_rshift_wsll 0xFFFFFFFF 3 --allow-sll2", "result 0x55555555 1431655765\n"},
      {"-d 7 " + kPlain + " lrshift -1 31 --tid=5", "result 0x00000001 1\n"},
      {"-- " + kPlain + " arshift -8 1", "result 0xfffffffb -5\n"},
      // 2^32 + 1 as a 32-bit limit would be 1: the call would stop at once.
      {kPlain + " lshift 1 1 -n 4294967297", "result 0x00000002 2\n"},
      {kPlain + " lshift 1 1 --max-instructions=18446744073709551615", "result 0x00000002 2\n"},
  };
  for (const auto &c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.out;
    // Only the start is compared, so an entry can stop before the instruction count when that is
    // not its subject.
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << c.args << "\n" << r.out;
  }
}

// Lines of refusal name what the user typed: the option as written, the
// old letters that no longer exist, a missing value.
TEST(SoftcpuRun, RefusalsNameTheOptionAsTyped) {
  // An abbreviated '--ti' is reported under its full name. In '-vn' the v takes no value, so n is
  // the option left without one. The limit is decimal only, though operands may be hexadecimal,
  // and 18446744073709551616 is 2^64, one above the largest limit.
  const struct {
    std::string args;
    const char *message;
  } cases[] = {
      {kPlain + " lshift 1 1 --tid", "softcpu-run: option '--tid' requires an argument\n"},
      {kPlain + " lshift 1 1 --ti", "softcpu-run: option '--tid' requires an argument\n"},
      {kPlain + " lshift 1 1 -t", "softcpu-run: option requires an argument -- 't'\n"},
      {kPlain + " lshift 1 1 -vn", "softcpu-run: option requires an argument -- 'n'\n"},
      {kPlain + " lshift 1 1 --max-instructions",
       "softcpu-run: option '--max-instructions' requires an argument\n"},
      {kPlain + " lshift 1 1 --registers=yes",
       "softcpu-run: option '--registers' doesn't allow an argument\n"},
      {"-s " + kWsll + " div_rshift_wsll 9 3", "softcpu-run: invalid option -- 's'\n"},
      {"-m 100 " + kPlain + " lshift 1 1", "softcpu-run: invalid option -- 'm'\n"},
      {"-r " + kPlain + " lshift 1 1", "softcpu-run: invalid option -- 'r'\n"},
      {kPlain + " lshift --bogus=1", "softcpu-run: unrecognized option '--bogus=1'\n"},
      {kPlain + " lshift 1 1 -n 0x10",
       "softcpu-run: bad instruction limit '0x10' (1 to 18446744073709551615)\n"},
      {kPlain + " lshift 1 1 -n 18446744073709551616",
       "softcpu-run: bad instruction limit '18446744073709551616' (1 to 18446744073709551615)\n"},
  };
  for (const auto &c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
    // An exact match: the message and the hint are the whole output, so no result line may appear
    // beside a refusal.
    EXPECT_EQ(r.out, std::string(c.message) + "Try 'softcpu-run --help' for more information.\n")
        << c.args;
  }
  const Outcome version = run("--version");
  EXPECT_EQ(version.status, 0);
  // The version text after the name is left open; only the prefix and the single line are fixed.
  EXPECT_EQ(version.out.rfind("softcpu-run (quemon-platform) ", 0), 0u) << version.out;
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1) << version.out;
}

// Status 1 is for a command line that parses but whose image or call fails, while a bad command
// line gives 2. The first two entries run the same command, each checking another part of its
// message.
TEST(SoftcpuRun, FaultsExitWithStatus1) {
  const struct {
    std::string args;
    const char *message;
  } cases[] = {
      {kWsll + " div_rshift_wsll 9 3", "shift instruction not allowed in this build: sll by 2"},
      {kWsll + " div_rshift_wsll 9 3", "; the _wsll build needs --allow-sll2\n"},
      {kPlain + " nothing_here 1", "no symbol nothing_here in the image"},
      {"-n 100 " + kPlain + " lshift 1 1000", "instruction limit reached (100)"},
      {std::string(SOFTCPU_IMAGE_DIR) + "/missing.elf lshift", "cannot open"},
  };
  for (const auto &c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    // The message must open the output, so nothing such as a result line may come before it.
    EXPECT_EQ(r.out.rfind("softcpu-run: ", 0), 0u) << r.out;
  }
}

TEST(SoftcpuRun, BadCommandLinesExitWithStatus2) {
  // Each entry breaks one rule, from no arguments at all to a limit of 0, below the smallest
  // allowed. 0x100000000 is 2^32, one more than 32 bits hold. The first entry is written
  // std::string("") because the elements of a braced list must share one type here.
  for (const std::string &args :
       {std::string(""), kPlain, "--bogus " + kPlain + " lshift", kPlain + " lshift 1 2 3 4 5",
        kPlain + " lshift 12abc", kPlain + " lshift 0x100000000", "--tid=x " + kPlain + " lshift",
        "-n -1 " + kPlain + " lshift 1 1", "-n 0 " + kPlain + " lshift 1 1"}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << "'" << args << "'\n" << r.out;
    EXPECT_NE(r.out.find("Try 'softcpu-run --help'"), std::string::npos) << r.out;
  }
  const Outcome help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: softcpu-run ", 0), 0u) << help.out;
}

// Hostile files as IMAGE: one line, status 1, at once, whatever the file.
TEST(SoftcpuRun, HostileImagesGetOneLineAndStatus1) {
  testkit::TempDir dir("softcpu-run");
  hostile_elf::Layout overlapping;
  // The 64 segments are identical, so the second already collides with the first and the error
  // names their common start, 0x1000.
  overlapping.segments.assign(
      64, hostile_elf::Segment{0x1000, softcpu::kImageLimit - 0x1000, PF_R | PF_W, {}});
  write_file(dir.file("segments.elf"), hostile_elf::build(overlapping));
  hostile_elf::Layout long_names;
  long_names.segments.push_back(
      hostile_elf::Segment{0x1000, 0, PF_R | PF_X, hostile_elf::return_code()});
  // Every symbol uses the same 512 KiB name, so a string table of that size stands for 32768 * 512
  // KiB = 16 GiB of names. The ninth name already passes the 4 MiB total.
  long_names.symbols.assign(32768, hostile_elf::Symbol{1});
  long_names.strings = std::string(1, '\0') + std::string(512 * 1024, 'a') + std::string(1, '\0');
  write_file(dir.file("names.elf"), hostile_elf::build(long_names));
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // program that opened it that way would hang until run()'s timeout. Without the FIFO its case
  // would only test a missing file, hence ASSERT.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);

  const struct {
    std::string path;
    const char *error;
  } cases[] = {
      {dir.file("segments.elf"), "segments overlap at 0x00001000"},
      {dir.file("names.elf"), "symbol names longer than 4 MiB in all"},
      {dir.path(), "not a regular file"},
      {dir.file("fifo"), "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  for (const auto &c : cases) {
    const Outcome r = run(c.path + " lshift 1 1");
    EXPECT_EQ(r.status, 1) << c.path << "\n" << r.out;
    // Equality with one full line also rules out a second message or a usage hint.
    EXPECT_EQ(r.out, "softcpu-run: " + c.path + ": " + c.error + "\n") << c.path;
  }
}

// The real _wsll image with one nop of the plain lrshift (the word after
// its jal, run on return) turned into sll $0, $0, 2: the _wsll call reaches
// it through arshift_wsll's sign test, and --allow-sll2 does not cover it,
// because that code is bitstep.o's.
TEST(SoftcpuRun, Sll2AllowanceEndsAtTheWsllModule) {
  softcpu::Image image;
  std::string err;
  ASSERT_EQ(softcpu::load_image(kWsll, image, err), 0) << err;
  ASSERT_EQ(image.modules.size(), 2u);
  // The two routines must belong to different modules, or the patched word would not lie outside
  // the one that --allow-sll2 covers.
  EXPECT_EQ(image.module_at(image.symbol("arshift_wsll").value())->name, "bitstep_wsll.o");
  EXPECT_EQ(image.module_at(image.symbol("lrshift").value())->name, "bitstep.o");

  std::string bytes = testkit::read_file(kWsll);
  // Each char goes through uint8_t first: where char is signed, a byte of 0x80 or more would
  // otherwise be sign-extended and spoil the upper bits.
  const auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
  };
  // The code segment's file offset and address, from the first program header.
  const uint32_t phoff = be32(28), offset = be32(phoff + 4), vaddr = be32(phoff + 8);
  size_t at = image.symbol("lrshift").value() - vaddr + offset;
  // The top six bits of a MIPS instruction are its opcode, and 3 is jal. The search gives up after
  // 64 words, and the ASSERT below then stops the test before anything is patched.
  for (int i = 0; i < 64 && be32(at) >> 26 != 3; ++i) at += 4;  // its jal
  ASSERT_EQ(be32(at) >> 26, 3u) << "no jal in lrshift";
  at += 4;
  ASSERT_EQ(be32(at), 0u) << "the word after lrshift's jal is not a nop";
  // The shift amount sits in bits 6 to 10, so 2 becomes 2 << 6 = 0x80 and only the last byte of
  // the all-zero nop changes. The target is $0, so the instruction has no effect on any result.
  bytes[at + 3] = char(0x80);  // sll $0, $0, 2
  testkit::TempDir dir("softcpu-run");
  const std::string patched = dir.file("patched.elf");
  std::ofstream(patched, std::ios::binary) << bytes;

  // The unpatched image runs first with the same arguments, so the refusal that follows can only
  // come from the one changed word.
  Outcome r = run(kWsll + " arshift_wsll -8 1 --allow-sll2");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("result 0xfffffffb -5\n", 0), 0u) << r.out;  // as the plain arshift
  r = run(patched + " arshift_wsll -8 1 --allow-sll2");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("shift instruction not allowed in this build: sll by 2 in bitstep.o, "
                       "outside bitstep_wsll.o, the module of the call"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("needs --allow-sll2"), std::string::npos) << r.out;  // it was given
}

}  // namespace
