// Parse and serialize throughput of JsonUtil on configuration-like documents
// of 1 MB and 5 MB, beside nlohmann-json on the same text in the same run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

// A long-running agent's heap: large blocks come from the heap and stay
// there. Left dynamic, glibc's thresholds move with whatever the earlier
// runs freed, and the figures of a run depend on the runs before it.
[[maybe_unused]] const bool kFixedHeap = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  return true;
}();

// A manager-style configuration: peers with addresses, policies and
// free text, grown until it reaches the asked size.
std::string makeDocument(size_t bytes) {
  std::string doc = "{\"version\":42,\"overlay\":{\"name\":\"corp-overlay\",\"mtu\":1400},\"peers\":[";
  for (int i = 0; doc.size() < bytes; ++i) {
    if (i > 0) doc += ',';
    std::string n = std::to_string(i);
    doc += "{\"hit\":\"2001:10:" + n + ":abcd:ef01:2345:6789:" + std::to_string(i % 9973) +
           "\",\"name\":\"peer-" + n + "\",\"description\":\"site \\\"" + n +
           "\\\" caf\\u00e9 \xC3\xA9t\xC3\xA9\\n\",\"enabled\":" + (i % 3 == 0 ? "false" : "true") +
           ",\"port\":" + std::to_string(10500 + i % 100) + ",\"weight\":" + std::to_string(i % 10) + ".25" +
           ",\"addresses\":[\"10." + std::to_string(i % 250) + ".0.1\",\"fd00::" + n + "\"]" +
           ",\"policy\":{\"allow\":[22,80,443],\"relay\":null,\"groups\":[{\"id\":" + n +
           ",\"role\":\"device\"},{\"id\":" + std::to_string(i + 1) + ",\"role\":\"shared\"}]}}";
  }
  doc += "]}";
  return doc;
}

// The documents and both libraries' trees of them, made before any run on
// a fresh heap: a tree parsed into a heap that earlier runs left in pieces
// is scattered, and walking it then costs up to twice as much.
struct Inputs {
  std::map<int, std::string> docs;
  std::map<int, std::unique_ptr<JsonNode>> ours;
  std::map<int, nlohmann::json> theirs;

  Inputs() {
    for (int megabytes : {1, 5}) {
      const std::string& text = docs[megabytes] = makeDocument(static_cast<size_t>(megabytes) << 20);
      ours[megabytes].reset(JsonUtil::parse(text));
      theirs[megabytes] = nlohmann::json::parse(text);
    }
  }
};
const Inputs kInputs;

const std::string& document(int megabytes) {
  return kInputs.docs.at(megabytes);
}

void BM_ParseJsonUtil(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
    if (node == nullptr) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(node.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseNlohmann(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_SerializeJsonUtil(benchmark::State& state) {
  const JsonNode* node = kInputs.ours.at(static_cast<int>(state.range(0))).get();
  if (node == nullptr) state.SkipWithError("parse failed");
  size_t written = 0;
  for (auto _ : state) {
    std::string out = node->toString();
    written = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}

void BM_SerializeNlohmann(benchmark::State& state) {
  const nlohmann::json& j = kInputs.theirs.at(static_cast<int>(state.range(0)));
  size_t written = 0;
  for (auto _ : state) {
    std::string out = j.dump();
    written = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}

BENCHMARK(BM_ParseJsonUtil)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseNlohmann)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializeJsonUtil)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializeNlohmann)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
