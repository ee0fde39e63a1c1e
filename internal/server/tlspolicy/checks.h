// The individual checks of the HTTPS policy, in the order Bootstrap runs them. Exposed for
// Bootstrap and its tests only.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/result.h"

struct x509_st;
struct evp_pkey_st;

namespace kiv::tlspolicy {

// The base directory cleaned, relative texts taken below the working directory.
base::Result<std::string> resolveBaseDirectory(const std::string& base_directory);
// Lexical cleaning of a path: repeated separators, "." and ".." removed, no final separator.
std::string CleanPath(const std::string& path);

// The error of a failed system call: its errno text, lower-cased at the start.
base::Error ErrnoError(int err);

// The whole file; the error reads like "open <path>: <reason>".
base::Result<std::string> ReadFile(const std::string& path);

base::Error fileMustExist(const std::string& path, const std::string& label);
base::Error checkPrivateKeyPermissions(const std::string& key_path);
// True when a file can be created in `directory`. The probe never follows a link and never
// touches an existing file: it creates a new uniquely named file exclusively and removes it.
bool isWritableDirectory(const std::string& directory);
base::Error validatePrivateKeyPKCS8(const std::string& key_path);

// A certificate chain (leaf first) and the private key that belongs to its leaf.
struct KeyPair {
  std::vector<std::shared_ptr<x509_st>> chain;
  std::shared_ptr<evp_pkey_st> key;
};
base::Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path);

using SystemClock = std::chrono::system_clock;
base::Error validateLeafCertificate(const KeyPair& pair, SystemClock::time_point now);

}  // namespace kiv::tlspolicy
