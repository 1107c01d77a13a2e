// The name server's figures: the rate ring, the attribute table and the Prometheus text.
#include "metrics.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

const char* const kAttributeArc = "1.3.6.1.4.1.99917.2.2.2.20.8";

const std::vector<StatusAttribute> kAttributes = {
    {10, "version", StatusAttribute::text, ""},
    {11, "start_time", StatusAttribute::time, ""},
    {12, "uptime", StatusAttribute::integer, "s"},
    {13, "entries", StatusAttribute::integer, ""},
    {14, "clients", StatusAttribute::integer, ""},
    {15, "reads", StatusAttribute::integer, ""},
    {16, "writes", StatusAttribute::integer, ""},
    {17, "read_rate", StatusAttribute::integer, "/s"},
    {18, "write_rate", StatusAttribute::integer, "/s"},
    {19, "batches", StatusAttribute::integer, ""},
    {20, "batches_failed", StatusAttribute::integer, ""},
    {21, "flush_last", StatusAttribute::integer, "us"},
    {22, "flush_max", StatusAttribute::integer, "us"},
    {23, "flush_mean", StatusAttribute::integer, "us"},
    {24, "store", StatusAttribute::text, ""},
    {25, "store_state", StatusAttribute::text, ""},
    {26, "store_revision", StatusAttribute::integer, ""},
    {27, "revision", StatusAttribute::integer, ""},
    {28, "resumes_refused", StatusAttribute::integer, ""},
    {29, "clients_cut_off", StatusAttribute::integer, ""},
};

std::uint64_t rounded(double rate) { return rate <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(rate)); }

std::uint64_t micros(std::chrono::microseconds d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

// Prometheus text: label values escape backslash, double quote and newline.
std::string label_value(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

void metric(std::string& out, const char* name, const char* type, const char* help, const std::string& value,
            const std::string& labels = std::string()) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  out += name;
  out += labels;
  out += ' ';
  out += value;
  out += '\n';
}

std::string number(std::uint64_t v) { return std::to_string(v); }

std::string seconds(std::chrono::microseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(d.count()) / 1e6);
  return buf;
}

}  // namespace

void RateRing::sample(std::chrono::steady_clock::time_point at, std::uint64_t total) {
  ring_[next_] = Sample{at, total};
  next_ = (next_ + 1) % kSamples;
  if (size_ < kSamples) ++size_;
}

double RateRing::rate(std::chrono::steady_clock::time_point now, std::uint64_t total) const {
  // The oldest sample kept: the one next_ will overwrite once the ring is full, else the first.
  const Sample& oldest = ring_[size_ < kSamples ? 0 : next_];
  const double span = std::chrono::duration<double>(now - oldest.at).count();
  if (size_ == 0 || span <= 0 || total < oldest.total) return 0;
  return static_cast<double>(total - oldest.total) / span;
}

const std::vector<StatusAttribute>& status_attributes() { return kAttributes; }

const StatusAttribute* status_attribute(unsigned arc) {
  for (const StatusAttribute& a : kAttributes)
    if (a.arc == arc) return &a;
  return nullptr;
}

Oid status_attribute_id(unsigned arc) {
  Oid id(kAttributeArc);
  int place = static_cast<int>(id.size());
  id.add_id(arc, place);
  return id;
}

bool status_arc(const Oid& id, unsigned& arc) {
  static const Oid base(kAttributeArc);
  if (id.empty() || !id.valid() || !Oid::is_same_prefix(base, id)) return false;
  const int n = base.num_ids();
  U32 value = 0;
  int place = 0;
  if (id.num_ids() != n + 1 || !id.get_id(n + 1, value, place)) return false;
  arc = value;
  return true;
}

std::string generalized_time(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

std::vector<StatusField> status_fields(const NsStatus& s) {
  std::vector<StatusField> out;
  out.reserve(kAttributes.size());
  for (const StatusAttribute& a : kAttributes) {
    StatusField f;
    f.attribute = &a;
    switch (a.arc) {
      case 10: f.text = s.version; break;
      case 11: f.text = generalized_time(s.start_time); break;
      case 12: f.number = s.uptime_s; break;
      case 13: f.number = s.entries; break;
      case 14: f.number = s.clients; break;
      case 15: f.number = s.reads; break;
      case 16: f.number = s.writes; break;
      case 17: f.number = rounded(s.read_rate); break;
      case 18: f.number = rounded(s.write_rate); break;
      case 19: f.number = s.batches; break;
      case 20: f.number = s.batches_failed; break;
      case 21: f.number = micros(s.flush.last); break;
      case 22: f.number = micros(s.flush.max); break;
      case 23: f.number = micros(s.flush.mean()); break;
      case 24: f.text = s.store; break;
      case 25: f.text = s.store_state; break;
      case 26: f.number = s.store_revision; break;
      case 27: f.number = s.revision; break;
      case 28: f.number = s.resumes_refused; break;
      case 29: f.number = s.clients_cut_off; break;
      default: break;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string prometheus_text(const NsStatus& s) {
  std::string out;
  out.reserve(4096);
  metric(out, "qxns_build_info", "gauge", "The name server's version.", "1",
         "{version=\"" + label_value(s.version) + "\"}");
  metric(out, "qxns_start_time_seconds", "gauge", "When the name server started, in seconds since the epoch.",
         number(static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(s.start_time.time_since_epoch()).count())));
  metric(out, "qxns_uptime_seconds", "gauge", "Seconds since the name server started.", number(s.uptime_s));
  metric(out, "qxns_entries", "gauge", "Entries held.", number(s.entries));
  metric(out, "qxns_clients", "gauge", "Clients connected.", number(s.clients));
  metric(out, "qxns_reads_total", "counter", "Gets and lists answered.", number(s.reads));
  metric(out, "qxns_writes_total", "counter", "Sets, adds and deletes of clients stored.", number(s.writes));
  metric(out, "qxns_batches_total", "counter", "Batches of writes committed or failed.", number(s.batches));
  metric(out, "qxns_batches_failed_total", "counter", "Batches of writes that failed.", number(s.batches_failed));
  out +=
      "# HELP qxns_flush_seconds Time batches took from their commit until they were durable.\n"
      "# TYPE qxns_flush_seconds summary\n"
      "qxns_flush_seconds_sum " +
      seconds(s.flush.total) + "\nqxns_flush_seconds_count " + number(s.flush.count) + "\n";
  metric(out, "qxns_flush_last_seconds", "gauge", "Time the last batch took until it was durable.",
         seconds(s.flush.last));
  metric(out, "qxns_flush_max_seconds", "gauge", "The longest time a batch took until it was durable.",
         seconds(s.flush.max));
  metric(out, "qxns_store_up", "gauge", "1 while the store answers (state ok), 0 otherwise.",
         s.store_state == "ok" ? "1" : "0",
         "{store=\"" + label_value(s.store) + "\",state=\"" + label_value(s.store_state) + "\"}");
  metric(out, "qxns_store_revision", "gauge", "The etcd revision the store's watch has brought (0 with SQLite).",
         number(s.store_revision));
  metric(out, "qxns_revision", "gauge", "The revision of the last change notified.", number(s.revision));
  metric(out, "qxns_resumes_refused_total", "counter", "Resumes that could not leave the client in step.",
         number(s.resumes_refused));
  metric(out, "qxns_clients_cut_off_total", "counter", "Clients cut off by the server.", number(s.clients_cut_off));
  return out;
}
