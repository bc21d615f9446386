// mk_command_contract <folder>
// Writes the contract between the core and the pages into <folder>: contract.json (the commands,
// their arguments and answers, the records and enumerations), samples.json (calls with the
// refusal the core gives each) and commands.ts (the pages' declarations). A file whose text is
// unchanged is left alone, so the pages are not built again for nothing. Exits 1 on a failure.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "command_contract/typescript.hpp"
#include "commands/contract.hpp"
#include "commands/table.hpp"

namespace {

// Writes `text` to `path` unless it holds it already; through a temporary file beside it.
bool write_if_changed(const std::filesystem::path& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in && std::string(std::istreambuf_iterator<char>(in), {}) == text) return true;
  }
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const auto rows = mk::commands::all_rows();
    const nlohmann::ordered_json contract = mk::commands::contract::describe(rows);
    const nlohmann::ordered_json samples = mk::commands::contract::samples(rows, contract);
    const bool written =
        write_if_changed(folder / "contract.json", contract.dump(1) + "\n") &&
        write_if_changed(folder / "samples.json", samples.dump() + "\n") &&
        write_if_changed(folder / "commands.ts", mk::tools::contract_typescript(contract));
    if (!written) {
      std::fprintf(stderr, "command_contract: cannot write into %s\n", folder.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "command_contract: %s\n", e.what());
    return 1;
  }
  return 0;
}
