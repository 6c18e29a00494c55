/*
 * Keeps one circuit per model in a table that all copies of the handle share, and decides whether
 * an attempt may go ahead. An attempt takes a lease, which carries the circuit's generation, and
 * completes it with the answer's status; that outcome may open the circuit for a cool-down. Once
 * the cool-down has passed, a single probe lease is given out. A lease whose generation no longer
 * matches changes nothing, so late answers cannot disturb a circuit that was opened or reset
 * since.
 */
#include "resilience/health.hpp"

#include <algorithm>
#include <limits>

namespace vantrel::resilience {
namespace {

using std::chrono::steady_clock;

// Map keyed by std::string but searchable by string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

bool reached(const std::optional<steady_clock::time_point>& deadline,
             steady_clock::time_point now) {
  return deadline && *deadline <= now;
}

// The generation goes up rather than back to 0, and the entry stays in the table, so a lease taken
// before the reset cannot match the circuit again.
void reset_circuit(Circuit& c) {
  c.open_until.reset();
  c.generation += 1;
  c.failures = 0;
  c.last_status = 0;
  c.probing = false;
}

}  // namespace

struct Health::Table {
  explicit Table(MonotonicClock c) : clock(std::move(c)) {}
  // The caller holds `mutex` and uses the reference only under it. The string_view lookup
  // allocates nothing; a std::string is built only for a model seen for the first time.
  Circuit& entry(std::string_view model_id) {
    auto it = circuits.find(model_id);
    if (it == circuits.end()) it = circuits.emplace(std::string(model_id), Circuit{}).first;
    return it->second;
  }
  Circuit* find(std::string_view model_id) {
    auto it = circuits.find(model_id);
    return it == circuits.end() ? nullptr : &it->second;
  }

  // Called with `mutex` held, so a custom clock must not call back into the same Health.
  const MonotonicClock clock;
  std::mutex mutex;
  std::unordered_map<std::string, Circuit, StringHash, std::equal_to<>>
      circuits;  // guarded by mutex
};

void write_value(json::Out& o, const Status& s) {
  o.begin_object();
  o.key("model_id").str(s.model_id);
  o.key("failures").u64(s.failures);
  o.key("state").str(s.state);
  o.key("retry_after_seconds").u64(s.retry_after_seconds);
  o.key("last_status").u64(s.last_status);
  o.end_object();
}

Health::Health() : Health([] { return steady_clock::now(); }) {}

Health::Health(MonotonicClock clock) : table_(std::make_shared<Table>(std::move(clock))) {}

std::optional<Lease> Health::acquire(std::string_view model_id) const {
  std::lock_guard lock(table_->mutex);
  Circuit& c = table_->entry(model_id);
  if (c.probing) return std::nullopt;
  bool probe = false;
  if (c.open_until) {
    if (!reached(c.open_until, table_->clock())) return std::nullopt;
    // `open_until` stays set while the probe is out: if the lease is dropped without an outcome,
    // the next call finds the deadline still passed and can hand out a new probe.
    c.probing = true;
    probe = true;
  }
  return Lease(std::string(model_id), *this, c.generation, probe);
}

bool Health::available(std::string_view model_id) const {
  std::lock_guard lock(table_->mutex);
  const Circuit* c = table_->find(model_id);
  if (!c || (!c->probing && !c->open_until)) return true;
  if (c->probing) return false;
  return reached(c->open_until, table_->clock());
}

std::vector<std::string> Health::unavailable() const {
  std::vector<std::string> out;
  std::lock_guard lock(table_->mutex);
  // The clock is read at most once, and not at all when no circuit is cooling down.
  std::optional<steady_clock::time_point> now;
  for (const auto& [id, c] : table_->circuits) {
    if (!c.probing && !c.open_until) continue;
    if (!c.probing) {
      if (!now) now = table_->clock();
      if (reached(c.open_until, *now)) continue;
    }
    out.push_back(id);
  }
  return out;
}

void Health::reset() const {
  std::lock_guard lock(table_->mutex);
  for (auto& [id, c] : table_->circuits) reset_circuit(c);
}

void Health::reset_model(std::string_view model_id) const {
  std::lock_guard lock(table_->mutex);
  if (Circuit* c = table_->find(model_id)) reset_circuit(*c);
}

std::vector<Status> Health::statuses() const {
  std::lock_guard lock(table_->mutex);
  auto now = table_->clock();
  std::vector<Status> out;
  out.reserve(table_->circuits.size());
  for (const auto& [id, c] : table_->circuits) {
    Status s{.model_id = id,
             .failures = c.failures,
             .state = {},
             .retry_after_seconds = 0,
             .last_status = c.last_status};
    if (c.probing) {
      s.state = "probing";
    } else if (!c.open_until) {
      s.state = "healthy";
    } else if (!reached(c.open_until, now)) {
      s.state = "cooldown";
    } else {
      s.state = "ready_to_probe";
    }
    if (c.open_until && *c.open_until > now) {
      // Rounded down, so with 0.4 seconds left the state is "cooldown" while the value is 0.
      s.retry_after_seconds = static_cast<std::uint64_t>(
          std::chrono::floor<std::chrono::seconds>(*c.open_until - now).count());
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<Circuit> Health::circuit(std::string_view model_id) const {
  std::lock_guard lock(table_->mutex);
  const Circuit* c = table_->find(model_id);
  return c ? std::optional<Circuit>(*c) : std::nullopt;
}

// With a threshold of 3, the statuses 500, 503 and 408 count 1, 2, 3 and the third opens the
// circuit. The caller holds the table's lock and has checked the generation.
void record_outcome(Circuit& c, std::uint16_t status, bool probe,
                    std::optional<std::uint64_t> retry_after, const Settings& settings,
                    steady_clock::time_point now) {
  c.probing = false;
  c.last_status = status;
  bool failure = false;
  bool open = false;
  if (status == 401 || status == 402 || status == 403 || status == 429) {
    failure = true;
    open = true;
  } else if (status == 408 || (status >= 500 && status <= 599)) {
    failure = true;
  } else if (status >= 200 && status <= 399) {
    c.failures = 0;
    c.open_until.reset();
  } else {
    // The count is kept here: after a probe answered with 404 the circuit is closed, but if
    // `failures` already stands at the threshold, the next 500 opens it again.
    c.open_until.reset();
  }
  if (!failure) return;
  if (c.failures < std::numeric_limits<std::uint32_t>::max()) c.failures += 1;
  open = open || probe || c.failures >= settings.failure_threshold;
  if (!open) return;
  // Attempts still running from before this opening now hold an old generation, so their failures
  // neither extend the cool-down nor add to the count.
  c.generation += 1;
  std::uint64_t seconds =
      std::clamp<std::uint64_t>(retry_after.value_or(settings.cooldown_seconds), 1, 3600);
  // A `retry_after` of 0 waits 1 second, and 7200 waits 3600.
  c.open_until = now + std::chrono::seconds(seconds);
}

// ---- Lease ------------------------------------------------------------------

Lease::Lease(std::string model_id, Health health, std::uint64_t generation, bool probe)
    : model_id_(std::move(model_id)),
      health_(std::move(health)),
      generation_(generation),
      probe_(probe) {}

Lease::Lease(Lease&& other) noexcept
    : model_id_(std::move(other.model_id_)),
      health_(other.health_),
      generation_(other.generation_),
      probe_(other.probe_),
      completed_(other.completed_) {
  // The moved-from lease must not give back the probe slot that the new one now holds.
  other.completed_ = true;
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives back a probe slot this lease still holds before its model and generation are
    // overwritten.
    release();
    model_id_ = std::move(other.model_id_);
    health_ = other.health_;
    generation_ = other.generation_;
    probe_ = other.probe_;
    completed_ = other.completed_;
    other.completed_ = true;
  }
  return *this;
}

Lease::~Lease() {
  release();
}

void Lease::release() {
  if (completed_ || !probe_) return;
  completed_ = true;
  auto& table = *health_.table_;
  std::lock_guard lock(table.mutex);
  Circuit* c = table.find(model_id_);
  // After a reset and a new opening, another probe may be out for this model; the generation check
  // keeps an old lease from freeing that one's slot.
  if (c && c->generation == generation_) c->probing = false;
}

void Lease::complete(std::uint16_t status, std::optional<std::uint64_t> retry_after,
                     const Settings& settings) && {
  // Set even when the outcome is then ignored, so the destructor has nothing left to release.
  completed_ = true;
  auto& table = *health_.table_;
  std::lock_guard lock(table.mutex);
  Circuit& c = table.entry(model_id_);
  if (c.generation != generation_) return;  // an outcome from before an opening or a reset

  record_outcome(c, status, probe_, retry_after, settings, table.clock());
}

}  // namespace vantrel::resilience
