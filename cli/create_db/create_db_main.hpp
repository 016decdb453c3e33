// zel-create-db's run: command line, settings, caller check, database,
// then the schema steps and the server ID change in their fixed order.
#pragma once

namespace tessorim::create_db {

// The whole program; returns the exit status (0, 1 on a reported error or
// a refused caller, 2 on a usage error).
int create_db_main(int argc, const char* const* argv);

}  // namespace tessorim::create_db
