// Trust files that TLS clients read from disk (libpq, FreeTDS), shared by every connection of
// the same trust set.
//
// Owns: one private folder of the user's (0700) under the runtime folder, the files in it (each
// 0600, written under a temporary name and renamed into place, never rewritten), and the private
// folders of single connections.
// Offers: the system trust file's path, content and identity; the file holding a private CA
// alone; the file holding the system roots followed by a private CA, named by the system file's
// identity so that a replaced or rewritten system store gets a new file.
// Never: holds a key or any other secret (certificates only), uses a folder that is not the
// user's alone, removes a shared file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::sources {

// The system trust store file: what OpenSSL itself would load by default.
std::string system_roots_path();
// Its content; empty when it cannot be read.
std::string read_system_roots();
// What identifies the content of the system trust file without reading it (its path, inode, size
// and times); it changes when the file is replaced or rewritten.
std::string system_roots_identity();

// A new private folder (0700) of this process named `stem`-XXXXXX under the user's runtime
// folder; empty when it cannot be made.
std::string make_private_folder(std::string_view stem);
// Creates `path` exclusively with mode 0600 and writes `data`; a partly written file is removed.
bool write_private_file(const std::string& path, std::string_view data);

// The path of the shared trust file named by `key` (a name of file-name characters), written from
// `make()` unless it exists (again when it went missing); nothing when it cannot be written.
std::optional<std::string> shared_trust_file(const std::string& key, const std::function<std::string()>& make);

// The shared file holding `ca` exactly as given.
std::optional<std::string> private_ca_trust_file(std::string_view ca);
// The shared file holding the system roots (a line break added after them when they lack one)
// followed by `ca` exactly as given.
std::optional<std::string> combined_trust_file(std::string_view ca);

}  // namespace tessary::sources
