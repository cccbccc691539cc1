// softcpu: an instruction-set model of the board's soft processor.
//
// The soft processor runs 32-bit MIPS-I integer code, big-endian, on several
// hardware threads, with no barrel shifter and no branch delay slots.  This
// model executes linked images of our soft-processor objects on the host so
// tests can call a routine, watch every data access and count instructions.
//
// How the processor is modelled
//   - No delay slots: after a taken branch or jump the next instruction is
//     the target; the word after a branch runs only on the fall-through
//     path.  jal/jalr/bltzal/bgezal link to the address of the next word
//     (pc + 4), so on return the word after the call runs (a nop in our
//     code).
//   - Loads are interlocked: a loaded register may be used by the very next
//     instruction.
//   - Each hardware thread has its own 32 registers, HI, LO and pc; k0 ($26)
//     holds the thread identifier given to add_thread().  Memory is shared.
//   - add, addi and sub trap on signed overflow (the call faults);
//     syscall and break fault; anything not in MIPS-I's integer set faults
//     with "unknown instruction".
//   - Build rules (Rules, chosen per call): multiply and divide (mult,
//     multu, div, divu) are always refused; every shift (sll, srl, sra,
//     sllv, srlv, srav) is refused, except `sll rd, rt, 2` when
//     Rules::allow_sll2 is set, and then only in the code of the module
//     (linked object) that holds the called routine: the _wsll build's
//     allowance does not reach the plain bitstep.o it calls.  The word 0
//     (nop, encoded as sll $0,$0,0) is always allowed.
//
// Memory map
//   0x0000_0000 .. 0x0000_0FFF  unmapped, so a null pointer faults.
//   0x0000_1000 .. kImageLimit  the image, as the linker script places it
//                               (lib/softcpu-model/softcpu.ld); code segments
//                               are executable and read-only (stores fault).
//   .. kRamSize (16 MiB)        zeroed RAM; the top kMaxThreads * kStackSize
//                               bytes are the threads' stacks, thread i's
//                               ending at stack_top(i) = kRamSize - i * 64 KiB.
//   kLockWord   0x2000_0004  write-only word: a 32-bit store takes lock
//                            `value` for the storing thread.  If another
//                            thread holds that lock the store stalls (step()
//                            returns Blocked, the pc does not move) until it
//                            is released; the holder storing it again goes
//                            through.
//   kUnlockWord 0x4000_0004  write-only word: a 32-bit store releases lock
//                            `value` if the storing thread holds it, and
//                            does nothing else otherwise.
//   kDelayWord  0xC000_0000  read-only word: a 32-bit load returns the value
//                            set by set_delay_word() (0 at the start).
//   Any other address, a misaligned access, a load from a write-only word,
//   a store to the delay word or a non-word access to a hardware word
//   faults the thread with a one-line error.
//   Every completed data load and store (RAM and hardware words alike) is
//   appended to accesses(); instruction fetches are not.
//
// Modules
//   softcpu_link_image marks where each object's code starts with a
//   symbol "__softcpu_module.<i>.<object file name>" and where the last
//   one ends with "__softcpu_modules_end" (see softcpu.ld).  An image
//   without these marks (linked by hand with softcpu.ld) counts as one
//   module.
//
// Using it from CMake (from any directory: lib/ is read first).  Assemble
// objects with ${MIPS_AS} ${MIPS_ASFLAGS} (from lib/softcpu-model), which
// holds -non_shared: PIC (abicalls) code calls through a GOT that these
// images do not have.
//
//   softcpu_link_image(mine OBJECTS ${QM_OBJ_DIR}/hwsync.o DEPENDS hwsync_obj)
//   # -> target softcpu_image_mine, file ${softcpu_image_mine} (the ELF),
//   #    i.e. ${CMAKE_BINARY_DIR}/softcpu-images/mine.elf
//   qm_add_gtest(mine_test SOURCES mine_test.cpp LIBS softcpu_model)
//   target_compile_definitions(mine_test PRIVATE MINE_IMAGE="${softcpu_image_mine}")
//   add_dependencies(mine_test softcpu_image_mine)
//
// Using it from a test:
//
//   softcpu::Image image;
//   std::string err;
//   ASSERT_EQ(softcpu::load_image(MINE_IMAGE, image, err), 0) << err;
//   softcpu::Machine m(image);
//   int a = m.add_thread(0x80000001);           // k0 = 0x80000001
//   int b = m.add_thread(7);
//   ASSERT_EQ(m.start_call(a, "nf_lock", {42}, m.stack_top(a), {}, err), 0) << err;
//   ASSERT_EQ(m.start_call(b, "nf_lock", {42}, m.stack_top(b), {}, err), 0) << err;
//   m.step(a); m.step(b); ...                  // any interleaving
//   softcpu::CallResult r = m.run(a);           // or run one to its return
//   r.state == softcpu::State::Returned, r.value (v0), r.instructions,
//   r.changed (registers that differ from their values at start_call),
//   m.accesses() (address, width, load/store, value, thread, pc).
//   // one-shot: m.call(a, "lrshift", {x, n}, {}) == start_call + run.
#pragma once

#include <stdint.h>

#include <stdlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/softcpu-model/fast_decode.hpp"

namespace softcpu {

/// Hardware words of the soft processor.
inline constexpr uint32_t kLockWord = 0x20000004;
inline constexpr uint32_t kUnlockWord = 0x40000004;
inline constexpr uint32_t kDelayWord = 0xC0000000;

/// Size of the model's RAM, which starts at address 0.
inline constexpr uint32_t kRamSize = 16u << 20;
/// Addresses below this are unmapped (null-pointer guard).
inline constexpr uint32_t kFirstMappedAddress = 0x1000;
/// Stack given to each thread by stack_top(): thread i's stack lies
/// directly below the top of RAM minus i * kStackSize.
inline constexpr uint32_t kStackSize = 64u << 10;
/// Most hardware threads one Machine holds.
inline constexpr int kMaxThreads = 64;
/// Images must end below the stacks.
inline constexpr uint32_t kImageLimit = kRamSize - kMaxThreads * kStackSize;
/// Return address placed in ra by start_call(); reaching it ends the call.
/// It is unmapped, so it cannot be executed by mistake.
inline constexpr uint32_t kReturnAddress = 0xFFFFFFF0;

/// Most bytes an image file may have: load_image refuses a larger file
/// before it reads any of it.  A linked image holds at most kImageLimit
/// bytes of segments, plus headers and symbols.
inline constexpr uint64_t kMaxImageFileBytes = 32u << 20;
/// Most entries a symbol table may have, and most bytes all the symbol
/// names read from it may take together (each read counts, so a table of
/// many symbols naming one long string is refused rather than copied).
inline constexpr uint32_t kMaxSymbols = 1u << 18;
inline constexpr uint32_t kMaxSymbolNameBytes = 4u << 20;

/// Register numbers of the o32 names the tests use; kHi and kLo name the
/// multiply unit's HI and LO (not general registers: only reg(),
/// set_reg() and RegChange use these numbers).
enum Reg : int {
  kZero = 0,
  kAt = 1,
  kV0 = 2,
  kV1 = 3,
  kA0 = 4,
  kA1 = 5,
  kA2 = 6,
  kA3 = 7,
  kT0 = 8,
  kT1 = 9,
  kT2 = 10,
  kT3 = 11,
  kT4 = 12,
  kT5 = 13,
  kT6 = 14,
  kT7 = 15,
  kS0 = 16,
  kS7 = 23,
  kT8 = 24,
  kT9 = 25,
  kK0 = 26,
  kK1 = 27,
  kGp = 28,
  kSp = 29,
  kFp = 30,
  kRa = 31,
  kHi = 32,
  kLo = 33,
};

/// o32 name of register `r` ("v0", "sp", ..., "hi", "lo"), for messages.
const char *reg_name(int r);

/// One loadable piece of a linked image.
struct Segment {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;  ///< file bytes, then zeros up to the memory size
  bool executable = false;
  bool writable = false;
};

/// The code of one linked object, from the image's module marks.
struct Module {
  std::string name;    ///< the object's file name, such as "bitstep.o"
  uint32_t begin = 0;  ///< [begin, end)
  uint32_t end = 0;
};

/// A linked soft-processor executable (ELF32, big-endian, MIPS).
struct Image {
  std::vector<Segment> segments;            ///< sorted by address, disjoint
  std::map<std::string, uint32_t> symbols;  ///< defined symbols by name
  std::vector<Module> modules;              ///< by address; empty without marks

  /// The module whose code holds `address`, or nullptr.
  const Module *module_at(uint32_t address) const;

  /// Address of symbol `name`, if the image defines it.
  std::optional<uint32_t> symbol(const std::string &name) const;
};

/// Reads the ELF executable at `path` into `out`: its PT_LOAD segments,
/// the defined symbols of its symbol table and the module marks among
/// them.  Returns 0, or -1 with a one-line reason in `err`: not a regular
/// file of at most kMaxImageFileBytes, not an ELF32 big-endian MIPS
/// executable, a truncated or inconsistent file, a segment outside the
/// model's image area, overlapping segments, more than one symbol table,
/// or more symbols than the limits above.  The work and the memory it
/// takes grow linearly with the file, and the segments together never take
/// more than kImageLimit bytes.  A FIFO or device is refused without
/// reading from it.
int load_image(const std::string &path, Image &out, std::string &err);
/// The same on the file's bytes in memory; `name` starts the error text.
int parse_image(const std::vector<uint8_t> &bytes, const std::string &name, Image &out,
                std::string &err);

/// The build's instruction rules, chosen per call.
struct Rules {
  /// Allow `sll rd, rt, 2` (the _wsll build's table offsets) in the code
  /// of the module that holds the called routine.  No other shift is ever
  /// allowed.
  bool allow_sll2 = false;
};

enum class AccessKind : uint8_t { kLoad, kStore };

/// One data access, as the memory saw it.
struct MemAccess {
  int thread = 0;   ///< index returned by add_thread()
  uint32_t pc = 0;  ///< address of the instruction that made it
  uint32_t address = 0;
  uint8_t width = 0;  ///< 1 to 4 bytes (lwl, lwr, swl, swr move 1 to 4)
  AccessKind kind = AccessKind::kLoad;
  uint32_t value = 0;  ///< the bytes loaded or stored, big-endian, zero-extended
};

enum class State {
  kIdle,      ///< no call started yet
  kRunning,   ///< inside a call
  kReturned,  ///< the call jumped back to kReturnAddress
  kFaulted,   ///< stopped by an error; see error()
};

enum class StepResult {
  kExecuted,    ///< one instruction ran
  kBlocked,     ///< waiting for a hardware lock; nothing ran
  kReturned,    ///< this step returned from the call
  kFaulted,     ///< this step faulted
  kNotRunning,  ///< the thread is not inside a call
};

/// A register (or HI, LO) whose value differs from its value at start_call().
struct RegChange {
  int reg = 0;  ///< 1..31, kHi or kLo
  uint32_t before = 0;
  uint32_t after = 0;
};

/// Where a thread's call stands.
struct CallResult {
  State state = State::kIdle;
  uint32_t value = 0;         ///< v0
  uint64_t instructions = 0;  ///< instructions executed since start_call
  std::vector<RegChange> changed;
  std::string error;  ///< set when state == Faulted
  /// The fault is an `sll rd, rt, 2` that the call's Rules did not allow
  /// there (not allowed at all, or outside the called module).
  bool refused_sll2 = false;
};

/// Hardware threads sharing one memory loaded from an image.
class Machine {
 public:
  /// Loads the image's segments into a fresh RAM.  No threads yet.  A
  /// segment that does not fit in RAM (only a hand-made Image can have one)
  /// is left out.  Finding whether an address is code or read-only takes
  /// time logarithmic in the number of segments.
  explicit Machine(const Image &image);

  /// Adds a hardware thread whose k0 is `tid` and returns its index
  /// (0, 1, ...), or -1 when kMaxThreads are there already.  Every other
  /// register except $0, and HI and LO, starts as
  /// 0x5A000000 | index << 8 | register number, so a register a routine
  /// writes stands out; sp and ra are set by start_call().
  int add_thread(uint32_t tid);
  int thread_count() const { return static_cast<int>(threads_.size()); }

  /// Top of thread `t`'s default stack (kStackSize bytes below it are its).
  uint32_t stack_top(int t) const;

  /// Register r of thread t: 0..31, kHi or kLo.
  uint32_t reg(int t, int r) const;
  /// Sets register r (0..31, kHi or kLo; writes to $0 are ignored).  Before
  /// start_call(), the value counts as the register's value at the start
  /// of the call.
  void set_reg(int t, int r, uint32_t value);
  uint32_t pc(int t) const;
  State state(int t) const;

  /// Begins a call of `routine` in thread `t`: a0..a3 = args (at most 4;
  /// the rest keep their values), sp = stack_top, ra = kReturnAddress,
  /// pc = the routine.  The thread must not be Running.  Returns 0, or -1
  /// with a reason in err (unknown symbol, too many arguments, thread busy,
  /// misaligned stack).
  int start_call(int t, const std::string &routine, const std::vector<uint32_t> &args,
                 uint32_t stack_top, Rules rules, std::string &err);
  /// The same with a routine address instead of a name.
  int start_call_at(int t, uint32_t address, const std::vector<uint32_t> &args, uint32_t stack_top,
                    Rules rules, std::string &err);

  /// Executes one instruction of thread t (or reports why not).
  StepResult step(int t);

  /// Steps thread t until its call returns or faults; after
  /// `max_instructions` further instructions the call faults with
  /// "instruction limit reached".  A store that would wait for a hardware
  /// lock faults the call at once ("waits for hardware lock ..."): no other
  /// thread runs meanwhile to release it.
  ///
  /// run() executes what it can from predecoded code words (decoded once
  /// each, on first use, and again after a store changes one) and hands
  /// every other instruction to step(): the hardware words, the partial-word
  /// accesses, the refused and unknown instructions, every fault and the sll
  /// by 2 outside its allowance.  Results, registers, counts, the limit,
  /// fault texts and the access log are those of stepping one instruction
  /// at a time.
  CallResult run(int t, uint64_t max_instructions = 200'000'000);

  /// With `false`, run() steps every instruction through step(): the
  /// reference the predecoded path is checked against.  The environment
  /// variable QM_SOFTCPU_STEP_ONLY, set to anything but "" or "0" when the
  /// Machine is made, starts it switched off.
  void set_fast_path(bool on) { fast_path_ = on; }
  bool fast_path() const { return fast_path_; }

  /// start_call() on the default stack, then run().  A failed start gives
  /// state Faulted with the reason in error.
  CallResult call(int t, const std::string &routine, const std::vector<uint32_t> &args,
                  Rules rules = {});

  /// Where thread t's call stands now (same fields as run() returns).
  CallResult result(int t) const;

  /// Every data access so far, in the order they happened.
  const std::vector<MemAccess> &accesses() const { return accesses_; }
  void clear_accesses() { accesses_.clear(); }
  /// Recording accesses can be switched off for speed.
  void set_recording(bool on) { recording_ = on; }

  /// Value that loads from the delay word return.
  void set_delay_word(uint32_t value) { delay_word_ = value; }

  /// Thread index holding hardware lock `id`, if any.
  std::optional<int> lock_holder(uint32_t id) const;

  /// Direct RAM access for tests (big-endian words); outside RAM these
  /// read 0 and write nothing, and return false.
  bool read_word(uint32_t address, uint32_t &value) const;
  bool write_word(uint32_t address, uint32_t value);

  const Image &image() const { return image_; }

 private:
  // Registers 0..31, then HI and LO, so one index names any of them.
  static constexpr int kRegCount = 34;
  struct Thread {
    // One slot more than the registers: run()'s predecoded code writes
    // what goes to $0 there (kSinkReg), so $0 itself never changes.
    uint32_t regs[kRegCount + 1] = {};
    uint32_t pc = 0;
    uint32_t start_regs[kRegCount] = {};
    State state = State::kIdle;
    Rules rules;
    // Where this call may run sll by 2: [sll2_begin, sll2_end), and the
    // module's name for messages.
    uint32_t sll2_begin = 0, sll2_end = 0;
    int call_module = -1;  // index in image_.modules
    bool refused_sll2 = false;
    uint64_t instructions = 0;
    std::string error;
    uint32_t waiting_for = 0;  // lock id of the last stalled lock store
  };

  StepResult fault(Thread &th, std::string message);
  // Runs thread t from predecoded code until `budget` instructions have
  // run, the call returns, or the next instruction is one for step();
  // returns how many ran (machine_fast.cpp).
  uint64_t run_fast(Thread &th, int t, uint64_t budget);
  // The decoded words that a write of `width` bytes at `address` touches
  // are decoded again before they next run.
  void forget_decoded(uint32_t address, uint32_t width);
  // " in MODULE, outside CALLED, the module of the call" for a refused sll
  // by 2 under allow_sll2; empty without it.
  std::string sll2_outside_module(const Thread &th, uint32_t pc) const;
  bool in_readonly(uint32_t address, uint32_t width) const;
  bool in_code(uint32_t address) const;
  bool in_ram(uint32_t address, uint32_t width) const;

  enum class MemResult { kOk, kBlocked, kFault };
  MemResult load(int t, uint32_t pc, uint32_t address, uint32_t width, uint32_t &value,
                 std::string &err);
  MemResult store(int t, uint32_t pc, uint32_t address, uint32_t width, uint32_t value,
                  std::string &err);
  // The partial-word loads and stores: `width` bytes at `address` inside
  // one RAM word, logged as they are.
  MemResult load_part(int t, uint32_t pc, uint32_t address, uint32_t width, uint32_t &value,
                      std::string &err);
  MemResult store_part(int t, uint32_t pc, uint32_t address, uint32_t width, uint32_t value,
                       std::string &err);
  void record(int t, uint32_t pc, uint32_t address, uint32_t width, AccessKind kind,
              uint32_t value);

  Image image_;
  // kRamSize bytes from calloc, so pages nothing touches are never
  // materialised: a Machine costs what its image and stacks use.
  struct FreeMemory {
    void operator()(void *p) const { free(p); }
  };
  std::unique_ptr<uint8_t[], FreeMemory> ram_;
  // The predecoded code: one FastInsn per word of [decoded_base_,
  // decoded_base_ + 4 * decoded_entries_), the code ranges' span, plus a
  // last entry past it that is no code.  From calloc on the first run(),
  // so a call touches the pages of the code it runs only.
  std::unique_ptr<FastInsn[], FreeMemory> decoded_;
  uint32_t decoded_base_ = 0;
  uint32_t decoded_entries_ = 0;
  // Stores that run() makes itself land outside [guard_begin_, guard_end_):
  // the decoded span and every read-only range lie inside it.
  uint32_t guard_begin_ = 0, guard_end_ = 0;
  bool fast_path_ = true;
  // [begin, end), sorted and merged.
  std::vector<std::pair<uint32_t, uint32_t>> code_ranges_;
  std::vector<std::pair<uint32_t, uint32_t>> readonly_ranges_;
  std::vector<Thread> threads_;
  std::vector<MemAccess> accesses_;
  bool recording_ = true;
  uint32_t delay_word_ = 0;
  std::map<uint32_t, int> locks_;  // lock id -> holding thread
};

}  // namespace softcpu
