#pragma once
// `live-relay rooms add|list|rotate|remove [--store PATH] [ROOM]`: rooms made
// and changed in the store while the relay runs (it reads room changes from
// the store on each request that names a room). A token is made here,
// printed once on stdout, and kept only as its SHA-256 hash.
// Thread: the caller's (main); it returns the process's exit status.
#include <string>
#include <vector>

namespace live::relay {

// `args`: the words after "rooms". 0: done; 1: the room exists / does not
// exist, or the store failed; 2: a usage error.
int run_rooms_command(const std::vector<std::string>& args);

}  // namespace live::relay
