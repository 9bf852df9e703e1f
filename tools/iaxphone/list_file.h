// The small text files iaxphone reads (answer's users, load's calls): one
// entry a line, with empty lines and '#' comments skipped.
#pragma once

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace iaxphone {

// The entries of the file with their line numbers, trailing blanks and
// carriage returns taken off; false with err set ("cannot read WHAT PATH:
// reason") when it cannot be read.
inline bool read_list_file(const std::string &path, const char *what,
                           std::vector<std::pair<int, std::string>> &entries, std::string &err) {
    std::ifstream in(path);
    if (!in) {
        err = std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty() && line[0] != '#')
            entries.emplace_back(number, std::move(line));
    }
    return true;
}

} // namespace iaxphone
