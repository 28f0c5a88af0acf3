// Floor of `korvel sync`: the time to inflate every XML part of a workbook and parse it with
// pugixml, next to the time of reading the workbook into the model. Prints medians in ms.
//   bench_sync_parse <workbook.xlsx> [runs]
// With "--once" instead of a run count it unzips and parses once and exits, for timing a fresh
// process that does merely that, the way `korvel sync` is timed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "korvel/util/utf8.hpp"
#include "korvel/xlsx/reader.hpp"
#include "korvel/xlsx/zip_archive.hpp"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double time_ms(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <workbook.xlsx> [runs]\n", argv[0]);
    return 2;
  }
  std::size_t bytes = 0;
  auto unzip_and_parse = [&] {
    auto zip = korvel::xlsx::ZipArchive::open(argv[1]);
    bytes = 0;
    for (const std::string& name : zip.names()) {
      if (!korvel::util::ends_with(name, ".xml") && !korvel::util::ends_with(name, ".rels")) continue;
      std::string data = *zip.read(name);
      bytes += data.size();
      pugi::xml_document doc;
      doc.load_buffer_inplace(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    }
  };
  if (argc > 2 && std::string(argv[2]) == "--once") {
    std::printf("unzip_and_parse_xml_ms %.1f\n", time_ms(unzip_and_parse));
    return 0;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<double> unzip_parse, read_model;
  for (int i = 0; i < runs; ++i) {
    unzip_parse.push_back(time_ms(unzip_and_parse));
    read_model.push_back(time_ms([&] { korvel::xlsx::read_workbook(argv[1]); }));
  }
  std::printf("unzip_and_parse_xml_ms %.1f\n", median(unzip_parse));
  std::printf("read_workbook_ms %.1f\n", median(read_model));
  std::printf("inflated_xml_bytes %zu\n", bytes);
  return 0;
}
