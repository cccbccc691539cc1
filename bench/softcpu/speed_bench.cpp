// The soft-processor model's instructions per second, printed as a table:
// run()'s predecoded path, the same run with every instruction stepped
// (QM_SOFTCPU_STEP_ONLY's path), and qemu-mips on the same loop in the
// same run where the routine can run there.  With --baseline, softcpu-run
// of another build (an older checkout, say) runs the same calls too.
//
//   softcpu_speed_bench [--instructions N] [--rounds R] [--baseline SOFTCPU_RUN]
//
// Rows:
//   shift loop     lrshift(1, -1) stopped after N instructions: its
//                  four-instruction doubling loop (addu, addiu, sltu, bne)
//   loads/stores   speed_div_loop: div_rshift(0xFFFFFFFF, 3) over and over;
//                  the plain build's table offsets are shift calls that set
//                  aside and take back 11 registers each
//   hardware words speed_hwsync_loop: nf_lock, relax (delay word 3), nf_unlock
//
// qemu-mips runs the same object code with branch delay slots, where the
// nop after each branch runs too; its column counts the instructions the
// model executes for the same work (4 per round of the shift loop, the
// model's count per div_rshift call), so the two columns compare work
// done per second.  Its start-up is taken out by timing a short run too.
// Each figure is the best of the rounds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/softcpu-model/softcpu.hpp"
#include "tests/support/testkit.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Work {
  const char *name;
  const char *routine;
  uint32_t arg0, arg1;
  uint64_t instructions;  // the -n limit of an endless call, or 0: calls = arg0
};

// One model run: instructions per second, and the count it ran.
struct ModelFigure {
  double per_second = 0;
  uint64_t instructions = 0;
  std::string error;
};

ModelFigure model_run(const softcpu::Image &image, const Work &w, bool fast) {
  softcpu::Machine m(image);
  m.set_fast_path(fast);
  m.set_recording(false);
  m.set_delay_word(3);
  const int t = m.add_thread(0);
  std::string err;
  ModelFigure f;
  if (m.start_call(t, w.routine, {w.arg0, w.arg1}, m.stack_top(t), {}, err) != 0) {
    f.error = err;
    return f;
  }
  const auto start = Clock::now();
  const softcpu::CallResult r = m.run(t, w.instructions ? w.instructions : UINT64_MAX);
  const double s = seconds_since(start);
  const bool ended_as_meant =
      w.instructions ? r.state == softcpu::State::kFaulted && r.instructions == w.instructions
                     : r.state == softcpu::State::kReturned;
  if (!ended_as_meant) f.error = r.error.empty() ? "did not return" : r.error;
  f.instructions = r.instructions;
  f.per_second = double(r.instructions) / s;
  return f;
}

// Seconds for one run of a program, or nullopt when it fails.
std::optional<double> time_program(const std::vector<std::string> &argv, int want_status,
                                   std::string *out = nullptr) {
  const auto start = Clock::now();
  const testkit::RunResult r = testkit::run_program(argv);
  const double s = seconds_since(start);
  if (out) *out = r.out + r.err;
  if (r.status != want_status) return std::nullopt;
  return s;
}

std::string figure(double per_second) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.0f M", per_second / 1e6);
  return buf;
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t total = 1'000'000'000;
  int rounds = 3;
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--instructions") == 0 && i + 1 < argc) {
      total = strtoull(argv[++i], nullptr, 10);
    } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, atoi(argv[++i]));
    } else if (strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) {
      baseline = argv[++i];
    } else {
      fprintf(stderr, "usage: %s [--instructions N] [--rounds R] [--baseline SOFTCPU_RUN]\n",
              argv[0]);
      return 2;
    }
  }
  if (total < 1000) total = 1000;

  softcpu::Image image;
  std::string err;
  if (softcpu::load_image(SPEED_IMAGE, image, err) != 0) {
    fprintf(stderr, "softcpu_speed_bench: %s\n", err.c_str());
    return 1;
  }
  // Counts per call, from one stepped call each, size the looping rows.
  uint64_t div_call = 0, hwsync_round = 0;
  {
    const Work one_div{"", "speed_div_loop", 1, 0, 0}, one_round{"", "speed_hwsync_loop", 1, 0, 0};
    div_call = model_run(image, one_div, false).instructions;
    hwsync_round = model_run(image, one_round, false).instructions;
  }
  const Work works[] = {
      {"shift loop: lrshift(1, -1)", "lrshift", 1, 0xFFFFFFFF, total},
      {"loads/stores: div_rshift(0xFFFFFFFF, 3) calls", "speed_div_loop",
       uint32_t(total / div_call), 0, 0},
      {"hardware words: nf_lock, relax, nf_unlock", "speed_hwsync_loop",
       uint32_t(total / hwsync_round), 0, 0},
  };

  // qemu-mips, if it is there: a run of nothing much tells its start-up.
  const std::string qemu = "qemu-mips";
  std::string qemu_missing;
  if (!time_program({qemu, QEMU_ELF, "s", "1"}, 0, &qemu_missing)) {
    qemu_missing = "qemu-mips did not run (" + qemu_missing.substr(0, qemu_missing.find('\n')) +
                   "); install qemu-user for its column";
  } else {
    qemu_missing.clear();
  }

  printf("soft-processor model, %llu instructions a row, best of %d rounds\n\n",
         static_cast<unsigned long long>(total), rounds);
  printf("| routine | model: run() | model: step() only | %s | run() / qemu-mips |\n",
         baseline.empty() ? "qemu-mips" : "baseline softcpu-run | qemu-mips");
  printf("|---|---:|---:|%s---:|---:|\n", baseline.empty() ? "" : "---:|");
  std::vector<std::string> notes;
  for (size_t row = 0; row < std::size(works); ++row) {
    const Work &w = works[row];
    double fast = 0, step = 0, base = 0, q = 0;
    std::string failure;
    // Step-only and the baseline run a tenth of the work: they are slower.
    Work tenth = w;
    if (tenth.instructions)
      tenth.instructions = std::max<uint64_t>(1000, w.instructions / 10);
    else
      tenth.arg0 = std::max<uint32_t>(1, w.arg0 / 10);
    for (int r = 0; r < rounds; ++r) {
      const ModelFigure f = model_run(image, w, true), s = model_run(image, tenth, false);
      if (!f.error.empty() || !s.error.empty()) failure = f.error.empty() ? s.error : f.error;
      fast = std::max(fast, f.per_second);
      step = std::max(step, s.per_second);
      if (!baseline.empty()) {
        std::vector<std::string> args = {baseline,
                                         SPEED_IMAGE,
                                         w.routine,
                                         std::to_string(tenth.arg0),
                                         std::to_string(int32_t(tenth.arg1)),
                                         "-d",
                                         "3"};
        if (tenth.instructions)
          args.push_back("-n"), args.push_back(std::to_string(tenth.instructions));
        else
          args.push_back("-n"), args.push_back("18446744073709551615");
        const std::optional<double> s_base = time_program(args, tenth.instructions ? 1 : 0);
        if (s_base)
          base = std::max(base, double(s.instructions) / *s_base);
        else
          failure = "baseline softcpu-run failed";
      }
      if (qemu_missing.empty() && row < 2) {
        // The same work as the model's row, and a run of a hundredth of it.
        const uint64_t units = row == 0 ? total / 4 : w.arg0;
        const uint64_t small = std::max<uint64_t>(1, units / 100);
        const char *mode = row == 0 ? "s" : "d";
        const auto big_s = time_program({qemu, QEMU_ELF, mode, std::to_string(units)}, 0);
        const auto small_s = time_program({qemu, QEMU_ELF, mode, std::to_string(small)}, 0);
        if (big_s && small_s && *big_s > *small_s) {
          const double per_unit = row == 0 ? 4.0 : double(div_call);
          q = std::max(q, per_unit * double(units - small) / (*big_s - *small_s));
        }
      }
    }
    std::string qemu_cell = "-", ratio = "-";
    if (qemu_missing.empty() && row < 2 && q > 0) {
      qemu_cell = figure(q);
      char buf[16];
      snprintf(buf, sizeof buf, "%.0f %%", 100 * fast / q);
      ratio = buf;
    }
    printf("| %s | %s | %s | %s%s | %s |\n", w.name, figure(fast).c_str(), figure(step).c_str(),
           baseline.empty() ? "" : (figure(base) + " | ").c_str(), qemu_cell.c_str(),
           ratio.c_str());
    if (!failure.empty()) notes.push_back(std::string(w.name) + ": " + failure);
  }
  printf(
      "\nInstructions per second (M = million).  The hardware-word row has no qemu-mips\n"
      "figure: the lock, unlock and delay words are not memory of a Linux process.\n");
  if (!qemu_missing.empty()) printf("qemu-mips skipped: %s\n", qemu_missing.c_str());
  for (const std::string &n : notes) printf("FAILED %s\n", n.c_str());
  return notes.empty() ? 0 : 1;
}
