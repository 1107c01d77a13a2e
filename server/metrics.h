// The name server's figures for its operator: what it holds and serves, how fast its writes
// become durable, and how its store is doing. They are read through an M-GET of the
// name-service object (its attributes) and, when the server is given --metrics, as
// Prometheus text over HTTP (metrics_http.h).
//
// The counters themselves are plain integers where the events happen (Connections::Counts,
// NsBackend), all updated on the server's one thread; reading them costs nothing until a status
// is asked for. Rates are worked out when they are read, from a small ring of totals sampled
// once a second.
//
// The attributes of the name-service object that carry the figures, their ids and values, are
// listed in nameserver.h (Status); status_attributes() below is that table.
#ifndef QXNS_SERVER_METRICS_H
#define QXNS_SERVER_METRICS_H

#include <qxp/oid.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// FlushTimes: how long batches took from their commit until they were durable.
struct FlushTimes {
  std::chrono::microseconds last{0}, max{0}, total{0};
  std::uint64_t count = 0;
  void add(std::chrono::steady_clock::duration d) {
    last = std::chrono::duration_cast<std::chrono::microseconds>(d);
    if (last > max) max = last;
    total += last;
    ++count;
  }
  std::chrono::microseconds mean() const {
    return count == 0 ? std::chrono::microseconds(0) : total / static_cast<std::int64_t>(count);
  }
};

// RateRing: a total sampled once a second; rate() is the rise per second from the oldest sample
// kept (at most kSamples - 1 seconds back) to the total now.
class RateRing {
 public:
  static constexpr std::size_t kSamples = 11;
  // The first sample: the total at the start.
  explicit RateRing(std::chrono::steady_clock::time_point start, std::uint64_t total = 0) { sample(start, total); }
  void sample(std::chrono::steady_clock::time_point at, std::uint64_t total);
  // rate: per second, 0 when no time has passed since the oldest sample.
  double rate(std::chrono::steady_clock::time_point now, std::uint64_t total) const;

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t total = 0;
  };
  std::array<Sample, kSamples> ring_;
  std::size_t next_ = 0, size_ = 0;
};

// NsStatus: the figures at one moment.
struct NsStatus {
  std::string version;
  std::chrono::system_clock::time_point start_time;
  std::uint64_t uptime_s = 0;
  std::uint64_t entries = 0, clients = 0;
  std::uint64_t reads = 0, writes = 0;
  double read_rate = 0, write_rate = 0;
  std::uint64_t batches = 0, batches_failed = 0;
  FlushTimes flush;
  std::string store, store_state;
  std::uint64_t store_revision = 0, revision = 0;
  std::uint64_t resumes_refused = 0, clients_cut_off = 0;
};

// StatusAttribute: one attribute of the table above; `unit` is what its figure counts in text
// ("s", "us", "/s"; empty for none).
struct StatusAttribute {
  enum Kind { integer, text, time };
  unsigned arc;
  const char* name;
  Kind kind;
  const char* unit;
};
// status_attributes: the table, in the order of the arcs.
const std::vector<StatusAttribute>& status_attributes();
// status_attribute: the attribute of `arc`; null for an arc the table does not hold.
const StatusAttribute* status_attribute(unsigned arc);
// status_attribute_id: the attribute's id, 1.3.6.1.4.1.99917.2.2.2.20.8.arc; status_arc: the
// arc of an id under ...20.8 (one arc more), false for any other OID.
Oid status_attribute_id(unsigned arc);
bool status_arc(const Oid& id, unsigned& arc);

// StatusField: one attribute's value: a number (integer), or text (text, and time as
// GeneralizedTime text).
struct StatusField {
  const StatusAttribute* attribute;
  std::uint64_t number = 0;
  std::string text;
};
// status_fields: every attribute of `s`, in the table's order.
std::vector<StatusField> status_fields(const NsStatus& s);
// generalized_time: `t` as GeneralizedTime text in UTC, "YYYYMMDDHHMMSSZ".
std::string generalized_time(std::chrono::system_clock::time_point t);

// prometheus_text: the figures in the Prometheus text format (version 0.0.4), metric names
// qxns_*, each with its HELP and TYPE lines.
std::string prometheus_text(const NsStatus& s);

#endif  // QXNS_SERVER_METRICS_H
