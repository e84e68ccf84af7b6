// Files that hold secrets (shared keys, cached configuration carrying them):
// readable by their owner only, and rewritten atomically with that mode, so
// no reader ever sees a wider mode or half a file.
#pragma once

#include <string>

#include "vantor-common/qvl-basic/files/ConfigUtils.h"

// ConfigUtils::writeConfig for a secret file: the result has mode 0600
// whatever the file had before (a wider mode alone makes it rewritten).
bool writeSecretConfig(const std::string& path, const ConfigUtils::Values& values, char separator);

// Replaces the file with `text` through a new file and a rename, mode 0600.
bool writeSecretFile(const std::string& path, const std::string& text);

// Creates or empties `path` with mode 0600 (an existing file is narrowed
// first), for a writer that streams into it afterwards. False on failure.
bool prepareSecretFile(const std::string& path);

// Narrows an existing file that others may read or write to 0600. Returns
// its former permission bits when it narrowed them, 0 when there was
// nothing to do (no file, or already private), -1 when it failed.
int narrowSecretFile(const std::string& path);
