// mk_embed_assets <pages folder> <index source to write> <blob to write>
// Embeds the built pages into the program; exits 1 with one line per problem.
#include <cstdio>
#include <string>
#include <vector>

#include "embed_assets/embed.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <pages folder> <index.cpp> <assets.bin>\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> errors =
      mk::tools::embed_folder(argv[1], {.cpp_file = argv[2], .blob_file = argv[3]});
  for (const std::string& e : errors) std::fprintf(stderr, "embed_assets: %s\n", e.c_str());
  if (!errors.empty()) {
    std::fprintf(stderr, "embed_assets: the pages were not embedded\n");
    return 1;
  }
  return 0;
}
