// The database half of a server ID change and the generated server ID.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/engine/db_pool.hpp"

namespace tessorim::create_db {

// Every table whose rows carry the server ID, in the order they are moved.
const std::vector<std::string_view>& server_id_tables();

// Moves every row of `old_id` to `new_id` in all of server_id_tables(), in
// one transaction: either every table changes or none does. Both IDs are
// bound as parameters.
Status rewrite_server_id(const DbPool& pool, std::string_view old_id, std::string_view new_id);

// Ten characters: the first eight hexadecimal digits, a hyphen and one
// more digit of a random version-4 UUID drawn from /dev/urandom. When the
// device cannot be read the program ends: "Failed to read /dev/urandom"
// with the error on standard error, exit status 101.
std::string random_server_id();

// The same from 16 given random bytes (the UUID layout applied), for tests.
std::string server_id_from_bytes(const unsigned char (&bytes)[16]);

}  // namespace tessorim::create_db
