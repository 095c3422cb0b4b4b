#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/PresetArchive.h"
#include "tests/storage/ZipBuilder.h"

namespace {

using nlohmann::json;

// A factory archive of `count` small resources, each its own entry: every resource is looked up
// by name once, so the lookup's cost per entry decides how the read grows with the archive.
std::vector<std::uint8_t> ArchiveOfResources(int count) {
    json resources = json::array();
    guitarfx::testing::ZipBuilder zip;
    for (int i = 0; i < count; ++i) {
        const std::string fileName = "m" + std::to_string(i) + ".nam";
        resources.push_back({{"id", "m" + std::to_string(i)}, {"type", "nam"}, {"fileName", fileName}});
        zip.Add("resources/" + fileName, "x", true);
    }
    const json document = {{"presets", json::array({{{"id", "p"}, {"name", "P"}}})}, {"resources", resources}};
    zip.Add("presets.json", document.dump());
    return zip.Build();
}

void BM_ReadPresetArchiveOfManyEntries(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = ArchiveOfResources(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string error;
        benchmark::DoNotOptimize(guitarfx::ReadPresetArchive("/factory/big.presets", bytes, error));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadPresetArchiveOfManyEntries)->Arg(2000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

} // namespace
