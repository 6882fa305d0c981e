// Copies a manual page, putting the list of the settings file's keys in the
// place of the line ".\" KEYS OF THE SETTINGS FILE": one subsection per
// section, one paragraph per key with its meaning and what holds when it is
// missing, all from the table the programs read the keys by. A page without
// that line is copied as it is.
//
//   vpncheckup_man_settings PAGE OUT

#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "components/settingskeys.h"

namespace {

const std::string_view kMarker = ".\\\" KEYS OF THE SETTINGS FILE";

// The table's text as roff: `names` in bold, where a hyphen is a minus (as
// typed); backslashes kept; a line that would start with a control
// character guarded.
std::string roff(std::string_view text)
{
    std::string out;
    bool code = false;
    for (const char c : text) {
        if (c == '`') {
            out += code ? "\\fR" : "\\fB";
            code = !code;
        } else if (c == '\\') {
            out += "\\e";
        } else if (c == '-' && code) {
            out += "\\-";
        } else {
            out += c;
        }
    }
    if (code)
        out += "\\fR";
    if (!out.empty() && (out.front() == '.' || out.front() == '\''))
        out.insert(0, "\\&");
    return out;
}

// A phrase of the table with a full stop at its end and, where it starts a
// sentence with a word, a capital at its start.
std::string sentence(std::string_view phrase, bool capital)
{
    std::string s(phrase);
    if (capital && !s.empty() && std::islower(static_cast<unsigned char>(s.front())))
        s.front() = char(std::toupper(static_cast<unsigned char>(s.front())));
    if (!s.empty() && s.back() != '.')
        s += '.';
    return roff(s);
}

std::string keyList()
{
    std::ostringstream out;
    std::string_view section;
    for (const SettingsKeys::Entry &e : SettingsKeys::all()) {
        if (section != e.section) {
            section = e.section;
            out << ".SS [" << section << "]\n";
        }
        out << ".TP\n"
            << ".B " << roff(e.name) << "\n"
            << sentence(e.meaning, true) << "\n"
            << "When missing: " << sentence(e.whenMissing, false) << "\n";
    }
    return out.str();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " PAGE OUT\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << argv[0] << ": cannot read " << argv[1] << "\n";
        return 1;
    }
    std::ostringstream page;
    int markers = 0;
    for (std::string line; std::getline(in, line);) {
        if (line == kMarker) {
            page << keyList();
            ++markers;
        } else {
            page << line << "\n";
        }
    }
    if (markers > 1) {
        std::cerr << argv[0] << ": " << argv[1] << " has the key list's place more than once\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << page.str();
    out.close();
    if (!out) {
        std::cerr << argv[0] << ": cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
