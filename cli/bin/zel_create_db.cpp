// zel-create-db: creates, checks, rebuilds or prints the statistics schema
// and changes the server ID.
#include "cli/create_db/create_db_main.hpp"
#include "cli/frame/tool_output.hpp"

int main(int argc, char** argv) {
  return tessorim::cli::run_with_checked_stdout([&] { return tessorim::create_db::create_db_main(argc, argv); });
}
