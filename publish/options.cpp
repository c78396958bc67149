/*
 * Turns the command line into Options for one of two modes, publishing a list or rotating keys.
 * One loop sorts the arguments into operands, single-value options found in a table, and
 * repeatable options; the checks after it look for what is missing. The first error ends the loop,
 * and the options returned with it may be half filled, so a caller must look at `error` first,
 * then at `help`, and only then use the rest.
 */
#include "options.h"

#include "text_util.h"

namespace quenlit::publish {

namespace {

// Ties an option's name to the member it fills, so that a new single-value option needs a table
// row and no branch in the loop.
struct ValueOption {
    std::string_view name;
    std::string Options::*field;
};

constexpr ValueOption kValueOptions[] = {
    {"--base-url", &Options::baseUrl},
    {"--expires-in", &Options::expiresIn},
};
// Each mode searches only its own table, which makes "--base-url" after "rotate" an unknown
// option.
constexpr ValueOption kRotateOptions[] = {
    {"--keys", &Options::keys},
    {"--next", &Options::next},
};
// These two stand outside the tables because they collect into vectors, where a repeat adds a
// value instead of being refused.
constexpr std::string_view kSecretKeyOption = "--secret-key";
constexpr std::string_view kMirrorOption = "--mirror";

}  // namespace

Options ParseOptions(const std::vector<std::string_view>& arguments, std::string& error) {
    Options options;
    std::vector<std::string_view> operands;
    bool optionsEnded = false;
    error.clear();
    std::size_t first = 0;
    // Only the very first argument selects the mode; a folder called "rotate" further along is an
    // ordinary operand.
    if (!arguments.empty() && arguments[0] == "rotate") {
        options.rotate = true;
        first = 1;
    }
    for (std::size_t i = first; i < arguments.size() && error.empty(); ++i) {
        const std::string_view argument = arguments[i];
        // An empty argument lands here too and is refused later as an empty folder name. After
        // "--" even "--help" is an operand.
        if (optionsEnded || argument == "-" || !argument.starts_with('-')) {
            operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        // Returns with `error` empty, so help needs none of the required options. An error in an
        // earlier argument has already ended the loop, so a bad option before "--help" still wins.
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            return options;
        }
        // Splits at the first "=" only: "--keys=a=b" gives the name "--keys" and the value "a=b".
        // Without "=", find returns npos and the whole argument is the name.
        const std::string_view name = argument.substr(0, argument.find('='));
        const ValueOption* option = nullptr;
        if (options.rotate) {
            for (const ValueOption& known : kRotateOptions)
                if (known.name == name) option = &known;
        } else {
            for (const ValueOption& known : kValueOptions)
                if (known.name == name) option = &known;
        }
        const bool repeatable = name == kSecretKeyOption || (!options.rotate && name == kMirrorOption);
        if (option == nullptr && !repeatable) {
            error = "unknown option " + std::string(name);
            break;
        }
        std::string_view value;
        // A name shorter than the argument means that "=" was found. "--next=" therefore yields an
        // empty value, refused below, and does not reach for the next argument.
        if (name.size() < argument.size()) {
            value = argument.substr(name.size() + 1);
        } else if (i + 1 < arguments.size()) {
            // Takes the next argument whatever it looks like, even one starting with "-", and
            // steps over it so that the loop does not read it again.
            value = arguments[++i];
        } else {
            error = std::string(name) + " needs a value";
            break;
        }
        if (option == nullptr) {
            // Given several times, the file signs once for each; the mirrors
            // are named in their order.
            if (value.empty()) error = std::string(name) + " needs a value";
            else (name == kMirrorOption ? options.mirrors : options.secretKeys).emplace_back(value);
            continue;
        }
        // A filled field is the mark of an earlier use. No separate flag is needed, because an
        // empty value is never stored.
        std::string& field = options.*(option->field);
        if (!field.empty()) error = std::string(name) + " is given twice";
        else if (value.empty()) error = std::string(name) + " needs a value";
        else field = value;
    }
    if (!error.empty()) return options;
    if (options.rotate) {
        if (options.next.empty()) error = "--next is missing";
        else if (options.secretKeys.empty()) error = "--secret-key is missing";
        else if (operands.size() != 1) error = "expected an output folder";
        else if (operands[0].empty()) error = "a folder name is empty";
        else options.output = operands[0];
        // Rotation ends here, as it takes one operand and none of the publishing options checked
        // below.
        return options;
    }
    if (!options.expiresIn.empty()) {
        // Reached only when the option was given; otherwise `expiresInDays` stays unset and the
        // list is signed without an expiry. Zero is refused like any other value out of range.
        options.expiresInDays = DecimalDigitsValue(options.expiresIn);
        if (!options.expiresInDays || *options.expiresInDays < 1 || *options.expiresInDays > kMaxExpiresInDays) {
            error = "--expires-in takes a whole number of days from 1 to " + std::to_string(kMaxExpiresInDays);
            return options;
        }
    }
    if (options.baseUrl.empty()) error = "--base-url is missing";
    else if (options.secretKeys.empty()) error = "--secret-key is missing";
    else if (operands.size() != 2) error = "expected a source folder and an output folder";
    else if (operands[0].empty() || operands[1].empty()) error = "a folder name is empty";
    // The folders are filled in only once every check has passed, so on an error they stay unset.
    if (error.empty()) {
        options.source = operands[0];
        options.output = operands[1];
    }
    return options;
}

std::string_view UsageText() {
    // The limit of 3650 days is written out in this text while the parser checks
    // kMaxExpiresInDays, so the two must be changed together.
    return "Usage: quenlit-publish --base-url URL --secret-key FILE... SOURCE OUTPUT\n"
           "       quenlit-publish rotate [--keys CURRENT] --next NEXT --secret-key FILE... OUTPUT\n"
           "\n"
           "Lists every file below the folder SOURCE in OUTPUT/files.txt, one line per\n"
           "file with the URL under which it will be served, its size and its SHA-256,\n"
           "and signs that list into OUTPUT/files.txt.minisig for the verified Quenlit\n"
           "updater. OUTPUT is made when missing; it may be SOURCE itself.\n"
           "\n"
           "  --base-url URL     the URL at which the files of SOURCE will be served,\n"
           "                     http:// or https://; a file sub/a.bin is URL/sub/a.bin\n"
           "  --secret-key FILE  a minisign secret key to sign with, made without a\n"
           "                     password (minisign -G -W); given several times, the\n"
           "                     signatures are joined in the order given\n"
           "  --mirror URL       another base URL at which the same files are served;\n"
           "                     given several times, verified updaters try them in\n"
           "                     this order when the file's own URL fails\n"
           "  --expires-in DAYS  updaters refuse the list DAYS days (1 to 3650) after\n"
           "                     its timestamp: publish again before then\n"
           "  -h, --help         show this help and exit\n"
           "\n"
           "rotate writes OUTPUT/keys-<N+1>.txt and its signature: the key set NEXT\n"
           "(\"threshold: <t>\" and one \"key: <minisign public key>\" line per key)\n"
           "after the key file CURRENT (keys-<N>.txt), signed by the given keys, which\n"
           "must reach the thresholds of both sets; without --keys, NEXT is a build's\n"
           "own set, written as keys-1.txt (keys-<N>.txt when NEXT starts with a line\n"
           "\"version: <N>\") and signed to its own threshold. It says which version\n"
           "it wrote and the build settings of an updater made at that set.\n"
           "\n"
           "Exit status: 0 when the list and its signature were written, 1 when they\n"
           "were not (then nothing is written), 2 for wrong usage.\n";
}

}  // namespace quenlit::publish
