// Wall-clock time as the rules that count seconds read it (cooldowns,
// windows, refresh periods). Flows take a Clock so that tests and fuzz
// targets decide what time it is instead of sleeping.
#ifndef QUILLON_CORE_BASE_CLOCK_H_
#define QUILLON_CORE_BASE_CLOCK_H_

namespace quillon {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch.
  virtual double Now() const = 0;
};

// The system's wall clock.
class SystemClock final : public Clock {
 public:
  double Now() const override;
};

// A clock that moves only when told to (tests, fuzz targets).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double now = 1'000'000.0) : now_(now) {}
  double Now() const override { return now_; }
  void Set(double now) { now_ = now; }
  void Advance(double seconds) { now_ += seconds; }

 private:
  double now_;
};

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_CLOCK_H_
