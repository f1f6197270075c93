#pragma once
// Seed mode of peer_node (--seed): see peer_seed.cpp.
#include <string>

int peer_seed_main(int argc, char** argv);
// Lower-case hex SHA-256 of the bytes.
std::string peer_sha256_hex(const std::string& bytes);
