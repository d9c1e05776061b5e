#include "platform/PlayerEnvironment.h"

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvalen {

namespace {

struct Kept {
    std::vector<std::string> entries;
    std::vector<char*> pointers;  // into entries, null-terminated
};

Kept* kept = nullptr;

bool isStartToken(std::string_view entry) {
    for (const std::string_view name : {"DESKTOP_STARTUP_ID=", "XDG_ACTIVATION_TOKEN="}) {
        if (entry.substr(0, name.size()) == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

void keepPlayerEnvironment() {
    // Lives as long as the process: a program may be started at any moment until it ends.
    static Kept copy;
    copy.entries.clear();
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!isStartToken(*entry)) {
            copy.entries.emplace_back(*entry);
        }
    }
    copy.pointers.clear();
    for (std::string& entry : copy.entries) {
        copy.pointers.push_back(entry.data());
    }
    copy.pointers.push_back(nullptr);
    kept = &copy;
}

char* const* playerEnvironment() {
    return kept != nullptr ? kept->pointers.data() : environ;
}

}  // namespace korvalen
