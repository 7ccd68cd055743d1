#include "report/trace_events.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <iterator>
#include <tuple>

namespace kelvo_report {

namespace ka = kelvo_analysis;
namespace ce = kelvo_codegen::exchange;
using nlohmann::json;

namespace {

// Thread ids within a tile's process.
constexpr int kSendThread = 1;
constexpr int kReceiveThread = 2;

int thread_of(ce::ExchangeActivityKind kind) {
  return kind == ce::ExchangeActivityKind::Receive ? kReceiveThread : kSendThread;
}

// Process ids start at 1: some viewers treat pid 0 as the idle process.
int process_of(std::size_t tile) { return static_cast<int>(tile) + 1; }

json metadata(std::string_view name, int pid, std::optional<int> tid, json args) {
  json event = {{"ph", "M"}, {"name", name}, {"pid", pid}, {"args", std::move(args)}};
  if (tid) event["tid"] = *tid;
  return event;
}

}  // namespace

std::string trace_event_json(const ka::PhaseExplanation& explanation, const ce::PhysicalExchangePhase& result) {
  // (tile, transfer, kind) of every link's activity.
  std::set<std::tuple<std::uint16_t, std::uint32_t, ce::ExchangeActivityKind>> critical;
  for (const ka::ChainLink& link : explanation.chain) critical.emplace(link.tile, link.transfer, link.activity_kind);

  // The few metadata objects go through the JSON library; the slices, one per activity and hundreds
  // of thousands in a large phase, are formatted directly: their only strings are fixed kind names
  // and numbers, which need no escaping, and a document tree of that size would cost more than the
  // whole analysis.
  std::string out = "{\"traceEvents\":[\n";
  bool first = true;
  const auto separate = [&] {
    if (!first) out += ",\n";
    first = false;
  };
  for (std::size_t tile = 0; tile < result.activities.size(); ++tile) {
    const auto& list = result.activities[tile];
    if (list.empty()) continue;
    const int pid = process_of(tile);
    const auto physical = kelvo_exchange::Topology::q780_physical(static_cast<std::uint16_t>(tile));
    for (const json& event :
         {metadata("process_name", pid, std::nullopt, {{"name", fmt::format("tile {} (physical {})", tile, physical)}}),
          metadata("process_sort_index", pid, std::nullopt, {{"sort_index", tile}}),
          metadata("thread_name", pid, kSendThread, {{"name", "send"}}),
          metadata("thread_name", pid, kReceiveThread, {{"name", "receive"}})}) {
      separate();
      out += event.dump();
    }
    for (const ce::ExchangeActivity& a : list) {
      const bool on_chain = critical.contains({static_cast<std::uint16_t>(tile), a.transfer, a.kind});
      const std::string_view kind = ce::activity_kind_name(a.kind);
      separate();
      fmt::format_to(std::back_inserter(out),
                     "{{\"ph\":\"X\",\"name\":\"{0} {1}\",\"cat\":\"{2}\",\"pid\":{3},\"tid\":{4},\"ts\":{5},\"dur\":{6},"
                     "\"args\":{{\"kind\":\"{0}\",\"transfer\":{1},\"words\":{7},\"address\":\"0x{8:x}\","
                     "\"cycles\":\"{5}..{9}\",\"memoryEnd\":{10},\"destinations\":{11}}}}}",
                     kind, a.transfer, on_chain ? std::string_view("critical") : kind, pid, thread_of(a.kind), a.start,
                     a.end - a.start, a.words, a.address, a.end, a.memory_end, a.destination_count);
    }
  }
  // Flow arrows from each link's activity to the next link's; the arrow starts where the first slice
  // starts and binds to the slice that encloses the next link's start.
  for (std::size_t i = 0; i + 1 < explanation.chain.size(); ++i) {
    const ka::ChainLink& from = explanation.chain[i];
    const ka::ChainLink& to = explanation.chain[i + 1];
    const json common = {{"name", "critical chain"}, {"cat", "critical"}, {"id", i}};
    json start = common;
    start.update({{"ph", "s"}, {"pid", process_of(from.tile)}, {"tid", thread_of(from.activity_kind)},
                  {"ts", from.activity_start}});
    json finish = common;
    finish.update({{"ph", "f"}, {"bp", "e"}, {"pid", process_of(to.tile)}, {"tid", thread_of(to.activity_kind)},
                   {"ts", to.activity_start}});
    separate();
    out += start.dump();
    separate();
    out += finish.dump();
  }
  const json other = {{"phase", explanation.phase},
                      {"transfers", explanation.transfers},
                      {"horizonCycles", explanation.horizon},
                      {"endpointLowerBoundCycles", explanation.lower_bound},
                      {"lowerBoundGapCycles", explanation.gap},
                      {"timeUnit", "one cycle is shown as one microsecond"}};
  out += "\n],\"otherData\":";
  out += other.dump();
  out += "}\n";
  return out;
}

}  // namespace kelvo_report
