// simfeed-run's models and option parsers.
#include "models.hpp"

#include <arpa/inet.h>
#include <math.h>

#include <random>

namespace {

// Turns option text into gap and length models, addresses and times, then draws from the models.
// The model, address and MAC parsers build their result in locals and copy it out only on success,
// so a refused value leaves the caller's default in place. models_use loads the models, seeds and
// distributions into one process-wide struct, and has to run before model_gap and model_len for
// their draws to follow the options. Random draws advance the generators held there, so a sequence
// depends on how many draws came before.
struct ModelsInUse {
  GapModel gap;
  LenModel len;
  std::mt19937_64 gap_rng{1};
  std::mt19937_64 len_rng{2};
  std::uniform_int_distribution<uint64_t> gap_uniform{0, 0};
  std::exponential_distribution<double> gap_exp{1.0};
  std::uniform_int_distribution<uint32_t> len_uniform{0, 0};
};
ModelsInUse in_use;

// Splits "kind:x:y" at the colons.
int split(const std::string &text, std::string parts[3]) {
  int n = 0;
  size_t at = 0;
  for (;;) {
    size_t colon = text.find(':', at);
    // Reached with n == 3 only when a colon followed the third part, as in "a:b:c:d" or "a:b:c:".
    // Returning 4 here keeps parts[3] from being written, and no caller accepts that count.
    if (n == 3) return 4;  // too many parts
    parts[n++] = text.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (colon == std::string::npos) return n;
    at = colon + 1;
  }
}

}  // namespace

bool parse_time_ns(const std::string &text, uint64_t *out) {
  struct Unit {
    const char *suffix;
    uint64_t ns;
  };
  static const Unit kUnits[] = {{"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}};
  // The order of the table matters: "5ms" also ends in "s", so the bare "s" has to come last or
  // "5m" would be left as the number.
  for (const Unit &u : kUnits) {
    std::string s = u.suffix;
    if (text.size() > s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0) {
      uint64_t v;
      // Capping the number at UINT64_MAX / u.ns keeps the product below from wrapping; for "s" the
      // largest count is 18446744073.
      if (!parse_uint(text.substr(0, text.size() - s.size()), UINT64_MAX / u.ns, &v)) return false;
      *out = v * u.ns;
      return true;
    }
  }
  return parse_uint(text, UINT64_MAX, out);
}

bool parse_gap_model(const std::string &text, GapModel *out, std::string *err) {
  std::string p[3];
  int n = split(text, p);
  GapModel m;
  bool ok = false;
  if (p[0] == "const" && n == 2) {
    m.kind = GapKind::kConstant;
    ok = parse_time_ns(p[1], &m.a);
  } else if (p[0] == "uniform" && n == 3) {
    m.kind = GapKind::kUniform;
    // The distribution built in models_use requires MIN <= MAX; equal ends are fine and give a
    // constant.
    ok = parse_time_ns(p[1], &m.a) && parse_time_ns(p[2], &m.b) && m.a <= m.b;
  } else if (p[0] == "exp" && n == 2) {
    m.kind = GapKind::kExponential;
    // Means up to about 292 years keep every draw of practical size
    // within 64 bits.
    ok = parse_time_ns(p[1], &m.a) && m.a <= (uint64_t{1} << 60);
  }
  if (!ok) {
    *err = "bad gap model '" + text + "' (const:T, uniform:MIN:MAX or exp:MEAN)";
    return false;
  }
  *out = m;
  return true;
}

bool parse_len_model(const std::string &text, LenModel *out, std::string *err) {
  std::string p[3];
  int n = split(text, p);
  LenModel m;
  uint64_t a = 0, b = 0;
  bool ok = false;
  if (n == 1) {
    ok = parse_uint(p[0], kMaxPayload, &a);
  } else if (p[0] == "const" && n == 2) {
    ok = parse_uint(p[1], kMaxPayload, &a);
  } else if (p[0] == "uniform" && n == 3) {
    m.uniform = true;
    ok = parse_uint(p[1], kMaxPayload, &a) && parse_uint(p[2], kMaxPayload, &b) && a <= b;
  }
  if (!ok) {
    *err = "bad length model '" + text + "' (const:N or uniform:MIN:MAX, N up to 65507)";
    return false;
  }
  m.a = uint32_t(a);
  m.b = uint32_t(b);
  *out = m;
  return true;
}

bool parse_ipv4(const std::string &text, uint32_t *out) {
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

bool parse_mac(const std::string &text, uint8_t out[6]) {
  // xx:xx:xx:xx:xx:xx, exactly two hex digits per byte.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Six pairs and five colons make 17 characters, so index i * 3 + 1 stays in range up to 16.
  if (text.size() != 17) return false;
  uint8_t b[6];
  for (size_t i = 0; i < 6; ++i) {
    int hi = hex(text[i * 3]), lo = hex(text[i * 3 + 1]);
    if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != ':')) return false;
    b[i] = uint8_t(hi << 4 | lo);
  }
  for (size_t i = 0; i < 6; ++i) out[i] = b[i];
  return true;
}

void models_use(const GapModel &gap, const LenModel &len, uint64_t seed) {
  in_use.gap = gap;
  in_use.len = len;
  // Two streams from one seed, so a change of one model leaves the draws
  // of the other alone.
  in_use.gap_rng.seed(seed);
  // With equal seeds both generators would yield the same sequence, and gaps and lengths would
  // rise and fall together.
  in_use.len_rng.seed(seed ^ 0x9E3779B97F4A7C15ull);
  if (gap.kind == GapKind::kUniform)
    in_use.gap_uniform = std::uniform_int_distribution<uint64_t>(gap.a, gap.b);
  // The distribution takes a rate, the inverse of the mean: 250000 ns gives 0.000004. A zero mean
  // has no rate, so model_gap answers 0 for it without drawing.
  if (gap.kind == GapKind::kExponential && gap.a > 0)
    in_use.gap_exp = std::exponential_distribution<double>(1.0 / double(gap.a));
  if (len.uniform) in_use.len_uniform = std::uniform_int_distribution<uint32_t>(len.a, len.b);
}

unsigned long long model_gap() {
  const GapModel &g = in_use.gap;
  switch (g.kind) {
    case GapKind::kConstant:
      return g.a;
    case GapKind::kUniform:
      return in_use.gap_uniform(in_use.gap_rng);
    case GapKind::kExponential: {
      if (g.a == 0) return 0;
      double v = nearbyint(in_use.gap_exp(in_use.gap_rng));
      // Converting a double too large for the integer type is undefined, so the far tail is
      // clamped first. At the largest mean accepted, 2^60, the clamp starts at about eight times
      // the mean.
      return v >= 9.2e18 ? 9200000000000000000ull : (unsigned long long)v;
    }
  }
  return g.a;
}

unsigned int model_len() {
  return in_use.len.uniform ? in_use.len_uniform(in_use.len_rng) : in_use.len.a;
}
