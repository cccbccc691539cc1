// The soft processor's execution model: MIPS-I integer instructions on
// several hardware threads sharing one big-endian memory, without branch
// delay slots, with the lock, unlock and delay hardware words.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "lib/bytes/be.hpp"
#include "lib/softcpu-model/softcpu.hpp"

namespace softcpu {
namespace {

// Interprets big-endian MIPS words against a RAM filled from an image, one instruction of one
// thread per step(). The constructor copies the segments in and derives the ranges that fetches
// and stores are checked against. A thread is added, then given a call by start_call() or
// start_call_at(), and step() or run() moves it until it returns or faults; result() compares its
// registers with a snapshot from the call's start. Threads keep their own registers but share RAM,
// the lock table and the access record. step() sends data accesses through load(), store() and
// their _part variants, whose error text becomes the thread's fault.
const char *const kRegNames[34] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0",
                                   "t1",   "t2", "t3", "t4", "t5", "t6", "t7", "s0", "s1",
                                   "s2",   "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0",
                                   "k1",   "gp", "sp", "fp", "ra", "hi", "lo"};

// The index of register r in Thread::regs: 0..31, kHi, kLo; anything else
// is taken modulo 32 as before.
int reg_index(int r) {
  // kHi and kLo pass unmasked because they lie outside the 32 numbered registers; 33 + 32 = 65,
  // for example, folds to register 1.
  return r == kHi || r == kLo ? r : r & 31;
}

// Ten characters and the terminator fit in the buffer for every 32-bit value.
std::string hex32(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Opcodes (bits 31..26) and SPECIAL function codes (bits 5..0) of MIPS-I.
enum Op : uint32_t {
  kSpecial = 0x00,
  kRegimm = 0x01,
  kJ = 0x02,
  kJal = 0x03,
  kBeq = 0x04,
  kBne = 0x05,
  kBlez = 0x06,
  kBgtz = 0x07,
  kAddi = 0x08,
  kAddiu = 0x09,
  kSlti = 0x0A,
  kSltiu = 0x0B,
  kAndi = 0x0C,
  kOri = 0x0D,
  kXori = 0x0E,
  kLui = 0x0F,
  kLb = 0x20,
  kLh = 0x21,
  kLwl = 0x22,
  kLw = 0x23,
  kLbu = 0x24,
  kLhu = 0x25,
  kLwr = 0x26,
  kSb = 0x28,
  kSh = 0x29,
  kSwl = 0x2A,
  kSw = 0x2B,
  kSwr = 0x2E,
};
// Looked at only when the opcode is kSpecial. kSll is zero, so the all-zero word lands on it and
// step() has to treat that word as a nop before its shift checks.
enum Funct : uint32_t {
  kSll = 0x00,
  kSrl = 0x02,
  kSra = 0x03,
  kSllv = 0x04,
  kSrlv = 0x06,
  kSrav = 0x07,
  kJr = 0x08,
  kJalr = 0x09,
  kSyscall = 0x0C,
  kBreak = 0x0D,
  kMfhi = 0x10,
  kMthi = 0x11,
  kMflo = 0x12,
  kMtlo = 0x13,
  kMult = 0x18,
  kMultu = 0x19,
  kDiv = 0x1A,
  kDivu = 0x1B,
  kAdd = 0x20,
  kAddu = 0x21,
  kSub = 0x22,
  kSubu = 0x23,
  kAnd = 0x24,
  kOr = 0x25,
  kXor = 0x26,
  kNor = 0x27,
  kSlt = 0x2A,
  kSltu = 0x2B,
};

// Anything but the first five codes reads as "srav", so the caller must already know that the code
// is a shift. step() does, from its case labels.
const char *shift_name(uint32_t funct) {
  switch (funct) {
    case kSll:
      return "sll";
    case kSrl:
      return "srl";
    case kSra:
      return "sra";
    case kSllv:
      return "sllv";
    case kSrlv:
      return "srlv";
    default:
      return "srav";
  }
}

// Same contract as shift_name(): the default answer is right only for a code already known to be a
// multiply or divide.
const char *muldiv_name(uint32_t funct) {
  switch (funct) {
    case kMult:
      return "mult";
    case kMultu:
      return "multu";
    case kDiv:
      return "div";
    default:
      return "divu";
  }
}

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;  // [begin, end)

// The ranges sorted and merged where they touch or overlap, so one binary
// search answers for an address however many segments an image has.
Ranges merged(Ranges ranges) {
  // Sorting by begin means that a range can only join the last one in the output. [0x1000, 0x1100)
  // and [0x1100, 0x1200) become [0x1000, 0x1200), which lets in_code() accept an instruction word
  // that straddles two adjoining segments.
  std::sort(ranges.begin(), ranges.end());
  Ranges out;
  for (const auto &r : ranges) {
    if (!out.empty() && r.first <= out.back().second)
      out.back().second = std::max(out.back().second, r.second);
    else
      out.push_back(r);
  }
  return out;
}

// The range of `ranges` (merged) that holds `address`, or end().
Ranges::const_iterator range_at(const Ranges &ranges, uint32_t address) {
  // Finds the first range that begins after the address; the one before it is the only candidate.
  // With [0x1000, 0x1100) and [0x2000, 0x2010), address 0x1100 steps back to the first range and
  // fails its exclusive end.
  auto it = std::upper_bound(
      ranges.begin(), ranges.end(), address,
      [](uint32_t a, const std::pair<uint32_t, uint32_t> &r) { return a < r.first; });
  if (it == ranges.begin()) return ranges.end();
  --it;
  return address < it->second ? it : ranges.end();
}

// Overflow needs operands of equal sign and a sum of the other sign; bit 31 of the expression is
// set exactly then. 0x7FFFFFFF + 1 gives 0x80000000, so the result is true, while 0xFFFFFFFF + 1
// mixes signs and is false.
bool signed_add_overflows(uint32_t a, uint32_t b, uint32_t sum) {
  return ((~(a ^ b) & (a ^ sum)) >> 31) != 0;
}

}  // namespace

// Unlike reg_index(), this does not wrap: a number outside 0..33 gives "?". The string is static,
// so the caller must not free it.
const char *reg_name(int r) {
  return r >= 0 && r < 34 ? kRegNames[r] : "?";
}

// Segments are copied in image order, so where two overlap the later bytes win. Protection is a
// union instead: a byte covered by any non-writable segment is read-only, and one covered by any
// executable segment can be fetched.
Machine::Machine(const Image &image)
    : image_(image), ram_(static_cast<uint8_t *>(calloc(kRamSize, 1))) {
  if (!ram_) abort();  // 16 MiB of address space; nothing sensible to do without it
  Ranges code, readonly;
  for (const Segment &seg : image_.segments) {
    // A segment that does not fit in RAM is skipped whole, ranges included. Comparing the size
    // with the room left, rather than adding address and size, keeps a huge address from wrapping
    // round.
    if (seg.address > kRamSize || seg.bytes.size() > kRamSize - seg.address) continue;
    std::copy(seg.bytes.begin(), seg.bytes.end(), ram_.get() + seg.address);
    const uint32_t end = seg.address + static_cast<uint32_t>(seg.bytes.size());
    if (seg.executable) code.emplace_back(seg.address, end);
    if (!seg.writable) readonly.emplace_back(seg.address, end);
  }
  code_ranges_ = merged(std::move(code));
  readonly_ranges_ = merged(std::move(readonly));

  // The predecoded words span the code from its first whole word to one
  // word past its end, which is never code: running off the last code word
  // finds that entry and hands the fetch to step(), which faults.
  if (!code_ranges_.empty()) {
    // For code at [0x1000, 0x1008) the base is 0x1000 and the rounded end 0x1008, which makes 2
    // words plus the end entry, 3 in all. The end is computed in 64 bits so that rounding up
    // cannot wrap.
    decoded_base_ = code_ranges_.front().first & ~3u;
    const uint64_t end = (uint64_t(code_ranges_.back().second) + 3) & ~uint64_t(3);
    decoded_entries_ = uint32_t((end - decoded_base_) / 4 + 1);
  }
  // run() stores by itself only outside the decoded words and the
  // read-only ranges; step() takes every store inside their hull.
  uint64_t guard_begin = UINT64_MAX, guard_end = 0;
  // Starting from an inverted range makes the min and max below work when there is code, read-only
  // memory, both or neither; with neither, the test at the end leaves the guard members as they
  // were.
  if (decoded_entries_ > 0) {
    guard_begin = decoded_base_;
    guard_end = decoded_base_ + 4 * uint64_t(decoded_entries_);
  }
  if (!readonly_ranges_.empty()) {
    guard_begin = std::min<uint64_t>(guard_begin, readonly_ranges_.front().first);
    guard_end = std::max<uint64_t>(guard_end, readonly_ranges_.back().second);
  }
  if (guard_end > guard_begin) {
    guard_begin_ = uint32_t(guard_begin);
    // The extra end entry can reach past the top of RAM, so the hull is cut there.
    guard_end_ = uint32_t(std::min<uint64_t>(guard_end, kRamSize));
  }
  // Unset, empty and "0" keep the predecoded path; any other value sends every instruction through
  // step(), which helps to tell whether a difference comes from the fast path. It is read once per
  // Machine.
  const char *step_only = getenv("QM_SOFTCPU_STEP_ONLY");
  fast_path_ = step_only == nullptr || step_only[0] == 0 || strcmp(step_only, "0") == 0;
}

// Returns the thread's index, or -1 once kMaxThreads exist. A new thread cannot be stepped until a
// call is started on it.
int Machine::add_thread(uint32_t tid) {
  if (thread_count() >= kMaxThreads) return -1;
  Thread th;
  const uint32_t index = static_cast<uint32_t>(threads_.size());
  // Each register gets a recognisable filler naming its thread and number, so a routine that reads
  // a register nobody set shows it: thread 1, register 4 holds 0x5A000104. Register 0 is left out
  // because it must read as zero.
  for (uint32_t r = 1; r < kRegCount; ++r) th.regs[r] = 0x5A000000u | (index & 0xFFFF) << 8 | r;
  th.regs[kK0] = tid;
  std::copy(th.regs, th.regs + kRegCount, th.start_regs);
  threads_.push_back(th);
  return static_cast<int>(index);
}

// Stacks are laid out downwards from the top of RAM, kStackSize apart: thread 0 starts at
// kRamSize, thread 1 one stack lower. Nothing checks that a routine stays within its own share.
uint32_t Machine::stack_top(int t) const {
  return kRamSize - static_cast<uint32_t>(t) * kStackSize;
}

uint32_t Machine::reg(int t, int r) const {
  return threads_.at(t).regs[reg_index(r)];
}

void Machine::set_reg(int t, int r, uint32_t value) {
  Thread &th = threads_.at(t);
  const int i = reg_index(r);
  // Register 0 is hardwired to zero, so a write to it is dropped.
  if (i == 0) return;
  th.regs[i] = value;
  // Outside a call the snapshot follows the register, so a value set by the caller is not reported
  // by result() as a change. During a call the snapshot stays, and the write does show up.
  if (th.state != State::kRunning) th.start_regs[i] = value;
}

uint32_t Machine::pc(int t) const {
  return threads_.at(t).pc;
}
State Machine::state(int t) const {
  return threads_.at(t).state;
}

int Machine::start_call(int t, const std::string &routine, const std::vector<uint32_t> &args,
                        uint32_t stack_top, Rules rules, std::string &err) {
  const std::optional<uint32_t> address = image_.symbol(routine);
  if (!address) {
    err = "no symbol " + routine + " in the image";
    return -1;
  }
  return start_call_at(t, *address, args, stack_top, rules, err);
}

// Every check comes before the first write, so a refused call leaves the thread as it was. A
// returned or faulted thread may start again; RAM and any locks still held carry over from the
// earlier call.
int Machine::start_call_at(int t, uint32_t address, const std::vector<uint32_t> &args,
                           uint32_t stack_top, Rules rules, std::string &err) {
  if (t < 0 || t >= thread_count()) {
    err = "no thread " + std::to_string(t);
    return -1;
  }
  Thread &th = threads_[t];
  if (th.state == State::kRunning) {
    err = "thread " + std::to_string(t) + " is inside a call";
    return -1;
  }
  if (args.size() > 4) {
    err = "at most 4 arguments are passed in registers";
    return -1;
  }
  if ((stack_top & 7) != 0) {
    err = "stack top " + hex32(stack_top) + " is not 8-byte aligned";
    return -1;
  }
  for (size_t i = 0; i < args.size(); ++i) th.regs[kA0 + i] = args[i];
  th.regs[kSp] = stack_top;
  // No code is placed at this address: step() recognises it as the next pc and ends the call
  // there.
  th.regs[kRa] = kReturnAddress;
  th.regs[0] = 0;
  // Taken after the arguments, stack pointer and return address are in place, so result() lists
  // them only if the routine leaves them different.
  std::copy(th.regs, th.regs + kRegCount, th.start_regs);
  th.pc = address;
  th.rules = rules;
  // The sll by 2 allowance covers the called routine's module only; an
  // image without module marks is one module.
  th.sll2_begin = th.sll2_end = 0;
  // An empty window and index -1 mean that no module is allowed the shift. They stay so if the
  // rule is off, or if marks exist but the entry address lies in no module.
  th.call_module = -1;
  if (rules.allow_sll2) {
    if (image_.modules.empty()) {
      th.sll2_end = kImageLimit;
    } else if (const Module *m = image_.module_at(address)) {
      th.sll2_begin = m->begin;
      th.sll2_end = m->end;
      // module_at() points into image_.modules, so the difference is an index, which
      // sll2_outside_module() uses later to name the module.
      th.call_module = static_cast<int>(m - image_.modules.data());
    }
  }
  th.instructions = 0;
  th.error.clear();
  th.refused_sll2 = false;
  th.state = State::kRunning;
  return 0;
}

// If the call cannot start, the fault is only in the returned result; the thread's own state is
// not touched, so result(t) would not show it.
CallResult Machine::call(int t, const std::string &routine, const std::vector<uint32_t> &args,
                         Rules rules) {
  std::string err;
  if (start_call(t, routine, args, stack_top(t), rules, err) != 0) {
    CallResult r;
    r.state = State::kFaulted;
    r.error = err;
    return r;
  }
  return run(t);
}

// Changes nothing, so it may also be asked for in the middle of a call. Registers are compared
// with the snapshot by value: one that was changed and then restored is not listed, which is what
// a check of saved registers needs.
CallResult Machine::result(int t) const {
  const Thread &th = threads_.at(t);
  CallResult r;
  r.state = th.state;
  r.value = th.regs[kV0];
  r.instructions = th.instructions;
  r.error = th.error;
  r.refused_sll2 = th.refused_sll2;
  for (int i = 1; i < kRegCount; ++i)
    if (th.regs[i] != th.start_regs[i]) r.changed.push_back({i, th.start_regs[i], th.regs[i]});
  return r;
}

// Runs one thread alone until it returns, faults or uses up the limit. n counts the instructions
// of both paths, so the limit holds for their sum; reaching it is a fault, which ends the call.
CallResult Machine::run(int t, uint64_t max_instructions) {
  for (uint64_t n = 0;; ++n) {
    Thread &th = threads_.at(t);
    // The predecoded code runs what it can; what it stops at is step()'s.
    if (fast_path_ && th.state == State::kRunning && n < max_instructions) {
      n += run_fast(th, t, max_instructions - n);
      // run_fast() may itself have ended the call, perhaps on the very last permitted instruction,
      // so the state is looked at before the limit.
      if (th.state != State::kRunning) break;
    }
    if (n >= max_instructions) {
      fault(th, "instruction limit reached (" + std::to_string(max_instructions) + ")");
      break;
    }
    const StepResult s = step(t);
    if (s == StepResult::kBlocked) {
      // Nothing else runs while one thread runs alone: the lock stays held.
      const uint32_t id = th.waiting_for;
      fault(th, "waits for hardware lock " + hex32(id) + " held by thread " +
                    std::to_string(locks_.at(id)) + " (run alone)");
      break;
    }
    if (s != StepResult::kExecuted) break;
  }
  return result(t);
}

std::optional<int> Machine::lock_holder(uint32_t id) const {
  auto it = locks_.find(id);
  if (it == locks_.end()) return std::nullopt;
  return it->second;
}

// The sum is taken in 64 bits: 0xFFFFFFFC + 4 would wrap to 0 in 32 bits and pass as mapped.
// Addresses below kFirstMappedAddress fail, so null pointer accesses fault.
bool Machine::in_ram(uint32_t address, uint32_t width) const {
  return address >= kFirstMappedAddress && uint64_t(address) + width <= kRamSize;
}

bool Machine::in_code(uint32_t address) const {
  const auto it = range_at(code_ranges_, address);
  // The whole word has to lie in the range, not just its first byte: with code ending at 0x1006, a
  // fetch at 0x1004 is refused.
  return it != code_ranges_.end() && uint64_t(address) + 4 <= it->second;
}

// Host-side access: it is not recorded, and the address need not be aligned. On failure the value
// is 0.
bool Machine::read_word(uint32_t address, uint32_t &value) const {
  value = 0;
  if (!in_ram(address, 4)) return false;
  value = load_be32(&ram_[address]);
  return true;
}

// Host-side store that skips the read-only check, so it can patch image memory that a thread could
// not write.
bool Machine::write_word(uint32_t address, uint32_t value) {
  if (!in_ram(address, 4)) return false;
  // Predecoded words over these bytes must be dropped, or run() could go on executing the old
  // instruction.
  forget_decoded(address, 4);
  store_be32(&ram_[address], value);
  return true;
}

// Builds the tail of the refusal message, and is empty when the call had no sll by 2 allowance at
// all, since modules then play no part.
std::string Machine::sll2_outside_module(const Thread &th, uint32_t pc) const {
  if (!th.rules.allow_sll2) return "";
  const Module *here = image_.module_at(pc);
  std::string text = " in ";
  text += here ? here->name : "code outside every module";
  text += ", outside ";
  text += th.call_module >= 0 ? image_.modules[th.call_module].name
                              : std::string("every module (the call starts outside them)");
  text += th.call_module >= 0 ? ", the module of the call" : "";
  return text;
}

// The pc is not advanced, so it still names the failing instruction. The thread's number comes
// from its position in threads_, so th must be an element of that vector, not a copy.
StepResult Machine::fault(Thread &th, std::string message) {
  th.state = State::kFaulted;
  th.error = "thread " + std::to_string(&th - threads_.data()) + " at " + hex32(th.pc) + ": " +
             std::move(message);
  return StepResult::kFaulted;
}

Machine::MemResult Machine::load(int t, uint32_t pc, uint32_t address, uint32_t width,
                                 uint32_t &value, std::string &err) {
  // Works because the widths are powers of two: for width 4 the mask is 3, so 0x1002 is refused.
  if (address & (width - 1)) {
    err = "misaligned " + std::to_string(width) + "-byte load from " + hex32(address);
    return MemResult::kFault;
  }
  if (address == kDelayWord || address == kLockWord || address == kUnlockWord) {
    if (address != kDelayWord) {
      err = "load from the write-only hardware word " + hex32(address);
      return MemResult::kFault;
    }
    if (width != 4) {
      err = "non-word load from the delay word";
      return MemResult::kFault;
    }
    value = delay_word_;
  } else if (in_ram(address, width)) {
    const uint8_t *p = &ram_[address];
    value = width == 1 ? p[0] : width == 2 ? load_be16(p) : load_be32(p);
  } else {
    err = "load from unmapped address " + hex32(address);
    return MemResult::kFault;
  }
  record(t, pc, address, width, AccessKind::kLoad, value);
  return MemResult::kOk;
}

Machine::MemResult Machine::store(int t, uint32_t pc, uint32_t address, uint32_t width,
                                  uint32_t value, std::string &err) {
  // The narrow value is cut first so that the access record shows what reached memory. Width 4 is
  // left out because shifting a 32-bit 1 by 32 is undefined.
  if (width < 4) value &= (1u << (8 * width)) - 1;
  if (address & (width - 1)) {
    err = "misaligned " + std::to_string(width) + "-byte store to " + hex32(address);
    return MemResult::kFault;
  }
  if (address == kDelayWord || address == kLockWord || address == kUnlockWord) {
    if (address == kDelayWord) {
      err = "store to the read-only delay word";
      return MemResult::kFault;
    }
    if (width != 4) {
      err = "non-word store to the hardware word " + hex32(address);
      return MemResult::kFault;
    }
    // The stored value is the lock's id, not data, and RAM is not involved.
    auto it = locks_.find(value);
    if (address == kLockWord) {
      if (it != locks_.end() && it->second != t) {
        // Blocking leaves the pc, the lock table and the record alone, so the next step() of this
        // thread tries the same store again. The id is kept for run()'s message.
        threads_[t].waiting_for = value;
        return MemResult::kBlocked;
      }
      // Taking a lock the thread already holds changes nothing; there is no count, so one unlock
      // frees it.
      locks_[value] = t;
    } else if (it != locks_.end() && it->second == t) {
      locks_.erase(it);
    }
  } else if (in_ram(address, width)) {
    if (in_readonly(address, width)) {
      err = "store to read-only image memory at " + hex32(address);
      return MemResult::kFault;
    }
    forget_decoded(address, width);
    uint8_t *p = &ram_[address];
    // Most significant byte first: width 2 and value 0x1234 write 0x12, then 0x34.
    for (uint32_t i = 0; i < width; ++i) p[i] = uint8_t(value >> (8 * (width - 1 - i)));
  } else {
    err = "store to unmapped address " + hex32(address);
    return MemResult::kFault;
  }
  record(t, pc, address, width, AccessKind::kStore, value);
  return MemResult::kOk;
}

void Machine::record(int t, uint32_t pc, uint32_t address, uint32_t width, AccessKind kind,
                     uint32_t value) {
  if (recording_) accesses_.push_back({t, pc, address, uint8_t(width), kind, value});
}

bool Machine::in_readonly(uint32_t address, uint32_t width) const {
  // Some byte of [address, address + width) read-only: the range holding the
  // first byte, or one that begins inside the access.
  if (range_at(readonly_ranges_, address) != readonly_ranges_.end()) return true;
  auto next = std::upper_bound(
      readonly_ranges_.begin(), readonly_ranges_.end(), address,
      [](uint32_t a, const std::pair<uint32_t, uint32_t> &r) { return a < r.first; });
  // Catches a range that starts inside the access: a word store at 0x2000 is refused if read-only
  // memory begins at 0x2002, though its first byte is writable.
  return next != readonly_ranges_.end() && next->first < uint64_t(address) + width;
}

// Reads 1 to 4 bytes for lwl and lwr. There is no alignment check because these instructions exist
// for unaligned words, and the hardware words are not answered here: outside RAM is a fault.
Machine::MemResult Machine::load_part(int t, uint32_t pc, uint32_t address, uint32_t width,
                                      uint32_t &value, std::string &err) {
  if (!in_ram(address, width)) {
    err = "unaligned-word load from " + hex32(address) + " outside RAM";
    return MemResult::kFault;
  }
  value = 0;
  for (uint32_t i = 0; i < width; ++i) value = value << 8 | ram_[address + i];
  record(t, pc, address, width, AccessKind::kLoad, value);
  return MemResult::kOk;
}

// The store side of swl and swr. It keeps the same read-only, predecode and recording steps as
// store(), so a new rule for stores belongs in both.
Machine::MemResult Machine::store_part(int t, uint32_t pc, uint32_t address, uint32_t width,
                                       uint32_t value, std::string &err) {
  if (!in_ram(address, width)) {
    err = "unaligned-word store to " + hex32(address) + " outside RAM";
    return MemResult::kFault;
  }
  if (in_readonly(address, width)) {
    err = "store to read-only image memory at " + hex32(address);
    return MemResult::kFault;
  }
  if (width < 4) value &= (1u << (8 * width)) - 1;
  forget_decoded(address, width);
  for (uint32_t i = 0; i < width; ++i) ram_[address + i] = uint8_t(value >> (8 * (width - 1 - i)));
  record(t, pc, address, width, AccessKind::kStore, value);
  return MemResult::kOk;
}

// Executes one instruction. A fault or a stall returns early, before the common end that counts
// the instruction and moves the pc, so a blocked store can be repeated as if it had not been
// tried.
StepResult Machine::step(int t) {
  Thread &th = threads_.at(t);
  if (th.state != State::kRunning) return StepResult::kNotRunning;
  const uint32_t pc = th.pc;
  if ((pc & 3) != 0 || !in_code(pc)) return fault(th, "instruction fetch outside the image's code");
  const uint32_t w = load_be32(&ram_[pc]);

  const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
  const uint32_t sa = (w >> 6) & 31, funct = w & 63, imm = w & 0xFFFF;
  // Sign extension through int16_t: 0xFFFC becomes 0xFFFFFFFC, that is -4. The logical immediates
  // use the unextended imm instead.
  const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(imm)));
  uint32_t *regs = th.regs;
  // Both operands are copied before anything is written, so an instruction whose destination is
  // also a source, such as jalr with rd equal to rs, still sees the old value.
  const uint32_t s = regs[rs], u = regs[rt];
  uint32_t next = pc + 4;
  // Counted from the following instruction: at pc 0x1000 an offset of 0xFFFF adds -4 to 0x1004 and
  // branches to itself.
  const uint32_t branch_target = pc + 4 + (simm << 2);
  const auto unknown = [&] { return fault(th, "unknown instruction " + hex32(w)); };
  std::string err;

  // Data accesses: on a fault or a stall nothing retires.
  const auto do_load = [&](uint32_t width, bool sign) -> int {
    uint32_t v = 0;
    const MemResult m = load(t, pc, s + simm, width, v, err);
    if (m != MemResult::kOk) return -1;
    if (sign && width == 1) v = uint32_t(int32_t(int8_t(v)));
    if (sign && width == 2) v = uint32_t(int32_t(int16_t(v)));
    regs[rt] = v;
    return 0;
  };

  switch (op) {
    case kSpecial:
      switch (funct) {
        case kSll:
          if (w == 0) break;  // nop
          // Judged by where the instruction lies, not by the routine that was called: a helper in
          // another module is refused even if the caller's module has the allowance. With the rule
          // off the window is empty, so this also sets refused_sll2.
          if (sa == 2 && rs == 0 && !(pc >= th.sll2_begin && pc < th.sll2_end)) {
            th.refused_sll2 = true;
            return fault(th, "shift instruction not allowed in this build: sll by 2" +
                                 sll2_outside_module(th, pc));
          }
          if (!(th.rules.allow_sll2 && sa == 2 && rs == 0))
            return fault(th, std::string("shift instruction not allowed in this build: sll by ") +
                                 std::to_string(sa));
          regs[rd] = u + u + u + u;  // rt << 2
          break;
        case kSrl:
        case kSra:
        case kSllv:
        case kSrlv:
        case kSrav:
          if ((funct == kSrl || funct == kSra) && rs != 0) return unknown();
          if ((funct == kSllv || funct == kSrlv || funct == kSrav) && sa != 0) return unknown();
          return fault(
              th, std::string("shift instruction not allowed in this build: ") + shift_name(funct));
        case kMult:
        case kMultu:
        case kDiv:
        case kDivu:
          return fault(
              th, std::string("multiply/divide instruction not allowed: ") + muldiv_name(funct));
        case kJr:
          next = s;
          break;
        case kJalr:
          next = s;
          // The link is pc + 4, not pc + 8, because there is no delay slot to skip. The same holds
          // for jal, bltzal and bgezal.
          regs[rd] = pc + 4;
          break;
        case kSyscall:
          return fault(th, "syscall");
        case kBreak:
          return fault(th, "break");
        case kMfhi:
          regs[rd] = th.regs[kHi];
          break;
        case kMthi:
          th.regs[kHi] = s;
          break;
        case kMflo:
          regs[rd] = th.regs[kLo];
          break;
        case kMtlo:
          th.regs[kLo] = s;
          break;
        case kAdd:
          if (signed_add_overflows(s, u, s + u)) return fault(th, "integer overflow trap (add)");
          regs[rd] = s + u;
          break;
        case kAddu:
          regs[rd] = s + u;
          break;
        case kSub:
          // A difference overflows when the operands differ in sign and the result's sign differs
          // from s: 0x80000000 - 1 gives 0x7FFFFFFF and traps.
          if ((((s ^ u) & (s ^ (s - u))) >> 31) != 0)
            return fault(th, "integer overflow trap (sub)");
          regs[rd] = s - u;
          break;
        case kSubu:
          regs[rd] = s - u;
          break;
        case kAnd:
          regs[rd] = s & u;
          break;
        case kOr:
          regs[rd] = s | u;
          break;
        case kXor:
          regs[rd] = s ^ u;
          break;
        case kNor:
          regs[rd] = ~(s | u);
          break;
        case kSlt:
          regs[rd] = int32_t(s) < int32_t(u);
          break;
        case kSltu:
          regs[rd] = s < u;
          break;
        default:
          return unknown();
      }
      break;
    case kRegimm:
      switch (rt) {
        case 0x00:
          if (int32_t(s) < 0) next = branch_target;
          break;  // bltz
        case 0x01:
          if (int32_t(s) >= 0) next = branch_target;
          break;    // bgez
        case 0x10:  // bltzal
          // The link register is written whether or not the branch is taken, and the test uses the
          // copy in s, so it holds even if rs is the link register.
          regs[kRa] = pc + 4;
          if (int32_t(s) < 0) next = branch_target;
          break;
        case 0x11:  // bgezal
          regs[kRa] = pc + 4;
          if (int32_t(s) >= 0) next = branch_target;
          break;
        default:
          return unknown();
      }
      break;
    case kJ:
      // The 26-bit field counts words and the top four bits come from the next pc, so a jump stays
      // within the current 256 MiB region.
      next = ((pc + 4) & 0xF0000000u) | (w & 0x03FFFFFFu) << 2;
      break;
    case kJal:
      regs[kRa] = pc + 4;
      next = ((pc + 4) & 0xF0000000u) | (w & 0x03FFFFFFu) << 2;
      break;
    case kBeq:
      if (s == u) next = branch_target;
      break;
    case kBne:
      if (s != u) next = branch_target;
      break;
    case kBlez:
      if (rt != 0) return unknown();
      if (int32_t(s) <= 0) next = branch_target;
      break;
    case kBgtz:
      if (rt != 0) return unknown();
      if (int32_t(s) > 0) next = branch_target;
      break;
    case kAddi:
      if (signed_add_overflows(s, simm, s + simm)) return fault(th, "integer overflow trap (addi)");
      regs[rt] = s + simm;
      break;
    case kAddiu:
      regs[rt] = s + simm;
      break;
    case kSlti:
      regs[rt] = int32_t(s) < int32_t(simm);
      break;
    case kSltiu:
      // The immediate is sign-extended first and then compared as unsigned, so 0xFFFF stands for
      // 0xFFFFFFFF and not for 65535.
      regs[rt] = s < simm;
      break;
    case kAndi:
      regs[rt] = s & imm;
      break;
    case kOri:
      regs[rt] = s | imm;
      break;
    case kXori:
      regs[rt] = s ^ imm;
      break;
    case kLui:
      if (rs != 0) return unknown();
      regs[rt] = imm << 16;
      break;
    case kLb:
      if (do_load(1, true)) goto mem_fail;
      break;
    case kLbu:
      if (do_load(1, false)) goto mem_fail;
      break;
    case kLh:
      if (do_load(2, true)) goto mem_fail;
      break;
    case kLhu:
      if (do_load(2, false)) goto mem_fail;
      break;
    case kLw:
      if (do_load(4, false)) goto mem_fail;
      break;
    case kLwl:
    case kLwr: {
      // Unaligned parts of a big-endian word, k the byte offset in it: lwl
      // reads the 4 - k bytes from a to the word's end into the register's
      // top, lwr the k + 1 bytes from the word's start to a into its bottom.
      const uint32_t a = s + simm, k = a & 3;
      const uint32_t from = op == kLwl ? a : a & ~3u, width = op == kLwl ? 4 - k : k + 1;
      uint32_t part = 0;
      if (load_part(t, pc, from, width, part, err) != MemResult::kOk) goto mem_fail;
      // With memory 11 22 33 44, register 0xAABBCCDD and k = 1, lwl gives 0x223344DD and lwr
      // 0xAABB1122. A full word is handled apart because lwr's mask would otherwise shift by 32.
      if (width == 4)
        regs[rt] = part;
      else if (op == kLwl)
        regs[rt] = part << (8 * k) | (u & ((1u << (8 * k)) - 1));
      else
        regs[rt] = part | (u & ~((1u << (8 * width)) - 1));
      break;
    }
    case kSb:
    case kSh:
    case kSw: {
      const uint32_t width = op == kSb ? 1 : op == kSh ? 2 : 4;
      const MemResult m = store(t, pc, s + simm, width, u, err);
      // A stall is not a fault: the thread stays running, and the caller has to step the lock's
      // holder before this store can succeed.
      if (m == MemResult::kBlocked) return StepResult::kBlocked;
      if (m == MemResult::kFault) goto mem_fail;
      break;
    }
    case kSwl:
    case kSwr: {
      // swl stores the register's top 4 - k bytes from a to the word's end,
      // swr its bottom k + 1 bytes from the word's start to a.
      const uint32_t a = s + simm, k = a & 3;
      const uint32_t from = op == kSwl ? a : a & ~3u, width = op == kSwl ? 4 - k : k + 1;
      // With 0xAABBCCDD and k = 1, swl passes 0x00AABBCC and writes AA BB CC; swr passes the whole
      // register, which store_part() cuts to CC DD.
      const uint32_t part = op == kSwl ? u >> (8 * k) : u;
      if (store_part(t, pc, from, width, part, err) != MemResult::kOk) goto mem_fail;
      break;
    }
    default:
      return unknown();
  }

  // The cases above write their destination without looking for register 0, so it is put back to
  // zero here, before another instruction can read it.
  regs[0] = 0;
  ++th.instructions;
  th.pc = next;
  // Any jump or branch to this address ends the call, not just jr ra. The final jump has been
  // counted by then.
  if (next == kReturnAddress) {
    th.state = State::kReturned;
    return StepResult::kReturned;
  }
  return StepResult::kExecuted;

mem_fail:
  return fault(th, err);
}

}  // namespace softcpu
