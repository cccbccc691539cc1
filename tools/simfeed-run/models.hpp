// The gap and length models of simfeed-run and the parsers of its option
// values. The sender draws through argument-less functions, so the models
// in use are process-wide.
#pragma once

#include <stdint.h>

#include <string>

#include "lib/cli/numbers.hpp"

enum class GapKind { kConstant, kUniform, kExponential };

/// Interval between transmit times, in ns: constant `a`, uniform in
/// [`a`, `b`], or exponential with mean `a` (rounded to whole ns).
struct GapModel {
  GapKind kind = GapKind::kConstant;
  uint64_t a = 1000000;
  uint64_t b = 0;
};

/// Payload bytes: constant `a`, or uniform in [`a`, `b`].
struct LenModel {
  bool uniform = false;
  uint32_t a = 0;
  uint32_t b = 0;
};

/// Largest UDP payload an IPv4 packet can hold.
inline constexpr uint32_t kMaxPayload = 65507;

/// "const:T", "uniform:MIN:MAX" or "exp:MEAN", times in ns or with a unit
/// (ns, us, ms, s), e.g. "exp:250us". False, with `*err` set, if not.
bool parse_gap_model(const std::string &text, GapModel *out, std::string *err);
/// "const:N" or "uniform:MIN:MAX", bytes up to kMaxPayload; a bare N is
/// constant too. False, with `*err` set, if not.
bool parse_len_model(const std::string &text, LenModel *out, std::string *err);
/// A decimal count of nanoseconds, or one with a unit suffix.
bool parse_time_ns(const std::string &text, uint64_t *out);
/// Dotted quad to a host-order integer (a.b.c.d is a<<24 | ... | d).
bool parse_ipv4(const std::string &text, uint32_t *out);
/// Six hex pairs separated by ':' into wire order.
bool parse_mac(const std::string &text, uint8_t out[6]);

/// Makes model_gap and model_len draw from these models, with generators
/// seeded from `seed` (the same seed gives the same flow).
void models_use(const GapModel &gap, const LenModel &len, uint64_t seed);
/// The next gap in ns from the model in use.
unsigned long long model_gap();
/// The next payload length from the model in use.
unsigned int model_len();
