#include "policy/program_words.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "policy/command_syntax.hpp"
#include "policy/shell_segments.hpp"
#include "policy/shell_word.hpp"

namespace velk::policy::detail {

namespace {

// The options of programs that both tables name, written once.
constexpr ProgramOptions kTarOptions{
    .letters_with_value = "gCTXfFLbHVIKN",
    .long_with_value =
        "--listed-incremental --hole-detection --level --sparse-version --add-file --directory "
        "--exclude --exclude-ignore --exclude-ignore-recursive --exclude-tag --exclude-tag-all "
        "--exclude-tag-under --files-from --exclude-from --to-command --group --group-map --mode "
        "--mtime --owner --owner-map --sort --xattrs-exclude --xattrs-include --file "
        "--info-script --new-volume-script --tape-length --rmt-command --rsh-command --volno-file "
        "--blocking-factor --record-size --format --pax-option --label --use-compress-program "
        "--starting-file --newer-mtime --newer --after-date --suffix --strip-components "
        "--transform --xform --checkpoint-action --index-file --no-quote-chars --quote-chars "
        "--quoting-style --warning",
    .long_other =
        "--create --append --update --extract --get --list --diff --compare --catenate "
        "--concatenate --delete --test-label --to-stdout --one-top-level --checkpoint "
        "--occurrence --atime-preserve --backup --totals"};
constexpr ProgramOptions kSortOptions{
    .letters_with_value = "kotST",
    .long_with_value =
        "--files0-from --random-source --sort --batch-size --compress-program "
        "--key --output --buffer-size --field-separator --temporary-directory "
        "--parallel"};
constexpr ProgramOptions kInstallOptions{
    .letters_with_value = "gmoSt",
    .long_with_value = "--group --mode --owner --strip-program --suffix --target-directory",
    .long_other = "--directory --backup --context --no-target-directory"};
constexpr ProgramOptions kSplitOptions{
    .letters_with_value = "abClnt",
    .long_with_value =
        "--suffix-length --additional-suffix --bytes --line-bytes --filter "
        "--lines --number --separator",
    .long_other = "--numeric-suffixes --hex-suffixes"};
constexpr ProgramOptions kCurlOptions{
    .letters_with_value = "EKCbcdDFPHmoQreXTuAwxUYyzt",
    .long_with_value =
        "--abstract-unix-socket --alt-svc --aws-sigv4 --cacert --capath --cert --cert-type "
        "--ciphers --config --connect-timeout --connect-to --continue-at --cookie --cookie-jar "
        "--create-file-mode --crlfile --curves --data --data-ascii --data-binary --data-raw "
        "--data-urlencode --delegation --dns-interface --dns-ipv4-addr --dns-ipv6-addr "
        "--dns-servers --doh-url --dump-header --egd-file --engine --etag-compare --etag-save "
        "--expect100-timeout --form --form-string --ftp-account --ftp-alternative-to-user "
        "--ftp-method --ftp-port --ftp-ssl-ccc-mode --happy-eyeballs-timeout-ms --header "
        "--hostpubmd5 --hostpubsha256 --hsts --interface --json --keepalive-time --key "
        "--key-type --krb --libcurl --limit-rate --local-port --login-options --mail-auth "
        "--mail-from --mail-rcpt --max-filesize --max-redirs --max-time --netrc-file --noproxy "
        "--oauth2-bearer --output --output-dir --parallel-max --pass --pinnedpubkey --preproxy "
        "--proto --proto-default --proto-redir --proxy --proxy-cacert --proxy-capath "
        "--proxy-cert --proxy-cert-type --proxy-ciphers --proxy-crlfile --proxy-header "
        "--proxy-key --proxy-key-type --proxy-pass --proxy-pinnedpubkey --proxy-service-name "
        "--proxy-tls13-ciphers --proxy-tlsauthtype --proxy-tlspassword --proxy-tlsuser "
        "--proxy-user --proxy1.0 --pubkey --quote --random-file --range --rate --referer "
        "--request --request-target --resolve --retry --retry-delay --retry-max-time "
        "--sasl-authzid --service-name --socks4 --socks4a --socks5 --socks5-gssapi-service "
        "--socks5-hostname --speed-limit --speed-time --stderr --telnet-option --tftp-blksize "
        "--time-cond --tls-max --tls13-ciphers --tlsauthtype --tlspassword --tlsuser --trace "
        "--trace-ascii --unix-socket --upload-file --url --url-query --user --user-agent "
        "--write-out",
    .long_other = "--remote-name --remote-name-all --remote-header-name"};
constexpr ProgramOptions kWgetOptions{
    .letters_with_value = "eoaiBtOTwQPUlARDIX",
    .long_with_value =
        "--execute --output-file --append-output --report-speed --input-file --base --config "
        "--rejected-log --tries --retry-on-http-error --output-document --start-pos --progress "
        "--timeout --dns-timeout --connect-timeout --read-timeout --wait --waitretry --quota "
        "--bind-address --limit-rate --restrict-file-names --prefer-family --user --password "
        "--use-askpass --local-encoding --remote-encoding --directory-prefix --cut-dirs "
        "--http-user --http-password --default-page --header --compression --proxy-user "
        "--proxy-password --referer --user-agent --load-cookies --save-cookies --post-data "
        "--post-file --method --body-data --body-file --secure-protocol --certificate "
        "--certificate-type --private-key --private-key-type --ca-certificate --ca-directory "
        "--crl-file --pinnedpubkey --ciphers --ftp-user --ftp-password --warc-file --warc-header "
        "--warc-max-size --warc-dedup --warc-tempdir --level --backups --accept --reject "
        "--accept-regex --reject-regex --regex-type --domains --exclude-domains --follow-tags "
        "--ignore-tags --include-directories --exclude-directories"};

// The options of git before its subcommand, and the options after it whose value may be a
// word of its own that the shell makes (a commit message of $(...)).
constexpr ProgramOptions kGitOptions{
    .letters_with_value = "Cc",
    .long_with_value = "--git-dir --work-tree --namespace --super-prefix --config-env",
    .long_other = "--exec-path",
    .permutes = false};
constexpr ProgramOptions kGitSubcommandOptions{
    .letters_with_value = "mFo",
    .long_with_value =
        "--message --file --author --date --output --output-directory "
        "--upload-pack --receive-pack --exec --grep --format --pretty --since "
        "--until --after --before --template --trailer --fixup --squash"};

}  // namespace

const std::vector<WritingProgram>& writing_programs() {
  using W = WrittenOperands;
  static const std::vector<WritingProgram> programs = {
      {.name = "cp",
       .options = {.letters_with_value = "St",
                   .long_with_value = "--no-preserve --sparse --suffix --target-directory",
                   .long_other = "--backup --preserve --reflink --context --update --parents "
                                 "--no-target-directory"},
       .operands = W::last,
       .written_options = "-t --target-directory"},
      {.name = "mv",
       .options = {.letters_with_value = "St",
                   .long_with_value = "--suffix --target-directory",
                   .long_other = "--backup --update --no-target-directory"},
       .operands = W::all,
       .written_options = "-t --target-directory"},
      {.name = "install",
       .options = kInstallOptions,
       .operands = W::last,
       .written_options = "-t --target-directory"},
      {.name = "ln",
       .options = {.letters_with_value = "St",
                   .long_with_value = "--suffix --target-directory",
                   .long_other = "--backup --no-dereference --no-target-directory"},
       .operands = W::last,
       .written_options = "-t --target-directory"},
      {.name = "touch",
       .options = {.letters_with_value = "drt", .long_with_value = "--date --reference --time"},
       .operands = W::all,
       .written_options = ""},
      {.name = "mkdir",
       .options = {.letters_with_value = "m",
                   .long_with_value = "--mode",
                   .long_other = "--context"},
       .operands = W::all,
       .written_options = ""},
      {.name = "rmdir", .options = {.letters_with_value = ""}, .operands = W::all},
      {.name = "rm",
       .options = {.letters_with_value = "", .long_other = "--interactive --preserve-root"},
       .operands = W::all},
      {.name = "shred",
       .options = {.letters_with_value = "ns",
                   .long_with_value = "--iterations --random-source --size",
                   .long_other = "--remove"},
       .operands = W::all},
      {.name = "tee",
       .options = {.letters_with_value = "", .long_other = "--output-error"},
       .operands = W::all},
      {.name = "truncate",
       .options = {.letters_with_value = "rs", .long_with_value = "--reference --size"},
       .operands = W::all},
      {.name = "split", .options = kSplitOptions, .operands = W::second, .written_options = ""},
      {.name = "csplit",
       .options = {.letters_with_value = "bfn",
                   .long_with_value = "--suffix-format --prefix --digits"},
       .operands = W::none,
       .written_options = "-f --prefix"},
      {.name = "sort",
       .options = kSortOptions,
       .operands = W::none,
       .written_options = "-o --output -T --temporary-directory"},
      {.name = "uniq",
       .options = {.letters_with_value = "fsw",
                   .long_with_value = "--skip-fields --skip-chars --check-chars",
                   .long_other = "--all-repeated --group"},
       .operands = W::second},
      {.name = "chmod",
       .options = {.letters_with_value = "", .long_with_value = "--reference"},
       .operands = W::after_first},
      {.name = "chown",
       .options = {.letters_with_value = "", .long_with_value = "--from --reference"},
       .operands = W::after_first},
      {.name = "chgrp",
       .options = {.letters_with_value = "", .long_with_value = "--reference"},
       .operands = W::after_first},
      // The files of its operands with -i (and their backups); its script's w and W commands and
      // the w flag of s.
      {.name = "sed",
       .options = {.letters_with_value = "efl",
                   .letters_with_attached_value = "i",
                   .long_with_value = "--expression --file --line-length",
                   .long_other = "--in-place"},
       .operands = W::none},
      // The archive of -f when it creates, appends or updates; the folders of -C (or the
      // current one) when it extracts.
      {.name = "tar",
       .options = kTarOptions,
       .operands = W::none,
       .written_options = "--index-file"},
      // --output (-o of format-patch and archive), relative to the folders of git -C.
      {.name = "git",
       .options = kGitSubcommandOptions,
       .operands = W::none,
       .written_options = "--output -o --output-directory"},
      // The file of -o, --output and the other files curl keeps, in --output-dir; with -O
      // (or -J) the file it names after the URL there.
      {.name = "curl",
       .options = kCurlOptions,
       .operands = W::none,
       .written_options = "-o --output -D --dump-header -c --cookie-jar --trace --trace-ascii "
                          "--stderr --libcurl --etag-save --hsts --alt-svc"},
      // The file of -O, its logs and kept files; without -O the folder of -P (or the current
      // one), where it names the files after the URL.
      {.name = "wget",
       .options = kWgetOptions,
       .operands = W::none,
       .written_options = "-O --output-document -o --output-file -a --append-output "
                          "--save-cookies --rejected-log --warc-file"},
      // The file it patches (by default those the patch names, in the folder of -d), its output,
      // rejects and backups.
      {.name = "patch",
       .options = {.letters_with_value = "pFiorDVBYzgd",
                   .long_with_value =
                       "--strip --fuzz --input --output --reject-file --ifdef --quoting-style "
                       "--version-control --prefix --basename-prefix --suffix --get --directory "
                       "--reject-format --read-only",
                   .long_other = "--merge"},
       .operands = W::none,
       .written_options = "-o --output -r --reject-file -B --prefix"},
      // Each of= operand.
      {.name = "dd", .options = {.letters_with_value = ""}, .operands = W::none},
  };
  return programs;
}

const std::vector<CommandOptions>& command_options() {
  static const std::vector<CommandOptions> programs = {
      {.name = "tar",
       .options = kTarOptions,
       .runs = "--checkpoint-action --to-command -I --use-compress-program --rsh-command "
               "--rmt-command -F --info-script --new-volume-script"},
      {.name = "sort", .options = kSortOptions, .runs = "--compress-program"},
      {.name = "install", .options = kInstallOptions, .runs = "--strip-program"},
      {.name = "split", .options = kSplitOptions, .runs = "--filter"},
      {.name = "rsync",
       .options = {.letters_with_value = "e", .long_with_value = "--rsh --rsync-path"},
       .runs = "-e --rsh --rsync-path"},
      // zip's -TT is a word of two letters; its value is the next word.
      {.name = "zip",
       .options = {.letters_with_value = "", .long_with_value = "--unzip-command"},
       .runs = "-TT --unzip-command"},
      // Before the subcommand -c, --config-env and --exec-path=; after it --upload-pack,
      // --receive-pack, --exec and clone's -u.
      {.name = "git",
       .options = kGitOptions,
       .runs = "-c --config-env --exec-path --upload-pack --receive-pack --exec"},
      // Options of the connection's own configuration (ProxyCommand, LocalCommand), the file
      // that holds it, and the program or control socket it connects through.
      {.name = "ssh",
       .options = {.letters_with_value = "BbcDEeFIiJLlmOoPpQRSWw"},
       .runs = "-o -S -F"},
      {.name = "scp", .options = {.letters_with_value = "cDFiJloPSX"}, .runs = "-o -S -F"},
      {.name = "sftp", .options = {.letters_with_value = "BbcDFiJlPRSsX"}, .runs = "-o -S -F -D"},
      // The pager, the browser of -H and a configuration that defines the programs man runs.
      {.name = "man",
       .options = {.letters_with_value = "CeELmMpPrRS",
                   .letters_with_attached_value = "HTX",
                   .long_with_value = "--config-file --extension --encoding --locale --systems "
                                      "--manpath --preprocessor --pager --prompt --recode "
                                      "--sections",
                   .long_other = "--html"},
       .runs = "-P --pager -H --html -C --config-file"},
      // Commands of its own language that it runs (shell and run among them) and files of them.
      {.name = "gdb",
       .options = {.letters_with_value = ""},
       .runs = "-ex --eval-command -x --command -iex --init-eval-command -ix --init-command"},
      // Ex commands (":!cmd" among them), before and after the first file, and files of them.
      {.name = "vim", .options = {.letters_with_value = ""}, .runs = "-c --cmd + -S -u"},
      {.name = "wget", .options = kWgetOptions, .runs = "-e --execute --config --use-askpass"},
      {.name = "curl", .options = kCurlOptions, .runs = "-K --config"},
  };
  return programs;
}

namespace {

// The editors read as vim.
constexpr std::string_view kVimNames = "vi vim ex view vimdiff rvim rview nvim gvim evim";
// Values of vim -u that read no file.
constexpr std::string_view kVimNoInit = "NONE NORC DEFAULTS";
// tar's checkpoint actions that run nothing.
constexpr std::string_view kQuietCheckpointActions = "bell dot . totals";
constexpr std::string_view kQuietCheckpointPrefixes = "echo sleep= ttyout= wait=";

// One word of a command line as a program reads it: its text, or nothing for a word the shell
// makes; then whether that word may be an option (its known start is empty or an option's).
struct WordText {
  std::optional<std::string> text;
  bool may_be_option = false;
};

WordText text_of(std::string_view raw) {
  // The shell puts a home folder in place of an unquoted ~ at the start.
  if (raw.starts_with('~')) return {};
  if (kQuoting.find_in(raw) == kNone && kExpanding.find_in(raw) == kNone)
    return {.text = std::string(raw)};
  const ShellWord word = read_shell_word(raw);
  if (const std::optional<std::string_view> text = word.literal())
    return {.text = std::string(*text)};
  // A file-name pattern makes names of files already there; a substitution or a parameter
  // makes any text, an option's included.
  const std::string_view known = word.known_prefix();
  return {.text = std::nullopt,
          .may_be_option = word.made_by() != MadeBy::pattern &&
                           (known.empty() || known.front() == '-' || known.front() == '+')};
}

// A program's command line taken apart: its options with their values, its operands, each with
// the index of its word.
struct ScannedLine {
  struct Option {
    std::string name;  // "-o" or the full long name ("--output")
    std::optional<std::string> value;
    bool value_made = false;  // a value that the shell makes
    std::size_t index;
  };
  struct Operand {
    std::optional<std::string> text;  // nothing for a word the shell makes
    std::size_t index;
  };
  std::vector<Option> options;
  std::vector<Operand> operands;

  bool has(std::string_view names) const {
    return std::any_of(options.begin(), options.end(),
                       [&](const Option& option) { return listed(names, option.name); });
  }
};

// The first word from words[k] on that is not a redirection or its target.
std::size_t first_word(const Words& words, std::size_t k) {
  while (k < words.size() && is_redirection_operator(words[k])) k += 2;
  return std::min(k, words.size());
}

// The long option a word names: the option itself, or the one it abbreviates.
std::string_view long_name(std::string_view name, const ProgramOptions& syntax) {
  if (listed(syntax.long_with_value, name) || listed(syntax.long_other, name)) return name;
  for (const std::string_view list : {syntax.long_with_value, syntax.long_other}) {
    for (std::size_t at = 0; at < list.size();) {
      std::size_t end = list.find(' ', at);
      if (end == kNone) end = list.size();
      const std::string_view option = list.substr(at, end - at);
      if (name.size() > 2 && option.starts_with(name)) return option;
      at = end + 1;
    }
  }
  return name;
}

// Takes apart the words from words[from] on (redirections left out) as `syntax` says. A word the
// shell makes where an option may stand makes the reading need approval.
ScannedLine scan_line(const Words& words, std::size_t from, const ProgramOptions& syntax,
                      CommandReading& reading) {
  ScannedLine line;
  const std::size_t n = words.size();
  // The value of an option in the next word, which may be a word the shell makes.
  const auto value_from = [&](std::size_t& k, ScannedLine::Option& option) {
    const std::size_t next = first_word(words, k + 1);
    if (next >= n) return;
    k = next;
    option.value = text_of(words[k]).text;
    option.value_made = !option.value;
  };
  bool ended = false;
  for (std::size_t k = first_word(words, from); k < n; k = first_word(words, k + 1)) {
    const WordText word = text_of(words[k]);
    if (!word.text) {
      if (!ended && word.may_be_option) reading.needs_approval = true;
      line.operands.push_back({.text = std::nullopt, .index = k});
      if (!syntax.permutes) ended = true;
      continue;
    }
    const std::string& text = *word.text;
    if (ended || text.size() < 2 || text[0] != '-') {
      line.operands.push_back({.text = text, .index = k});
      if (!syntax.permutes) ended = true;
      continue;
    }
    if (text == "--") {
      ended = true;
      continue;
    }
    if (text.starts_with("--")) {
      const std::size_t eq = text.find('=');
      const std::string_view name = long_name(std::string_view(text).substr(0, eq), syntax);
      ScannedLine::Option option{.name = std::string(name), .index = k};
      if (eq != kNone) {
        option.value = text.substr(eq + 1);
      } else if (listed(syntax.long_with_value, name)) {
        value_from(k, option);
      }
      line.options.push_back(std::move(option));
      continue;
    }
    for (std::size_t at = 1; at < text.size(); ++at) {
      const char letter = text[at];
      ScannedLine::Option option{.name = std::string{'-', letter}, .index = k};
      const bool with_value = syntax.letters_with_value.find(letter) != kNone;
      const bool attached = syntax.letters_with_attached_value.find(letter) != kNone;
      if (!with_value && !attached) {
        line.options.push_back(std::move(option));
        continue;
      }
      if (at + 1 < text.size()) {
        option.value = text.substr(at + 1);
      } else if (with_value) {
        value_from(k, option);
      }
      line.options.push_back(std::move(option));
      break;
    }
  }
  return line;
}

// A path in a folder: the path itself when it is absolute or the folder is the current one.
std::string in_folder(std::string_view folder, std::string_view path) {
  if (folder.empty() || path.starts_with('/')) return std::string(path);
  std::string joined(folder);
  if (!joined.ends_with('/')) joined += '/';
  joined += path;
  return joined;
}

// The name a source lands under in a folder: its last component (trailing slashes left out), or
// with cp --parents its whole path (taken from the folder); nothing for a name the shell makes.
std::optional<std::string> landing_name(const std::optional<std::string>& source, bool parents) {
  if (!source) return std::nullopt;
  std::string_view path(*source);
  if (parents) {
    while (path.starts_with('/')) path.remove_prefix(1);
    return std::string(path);
  }
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == kNone ? path : path.substr(slash + 1));
}

// tar's command line. The old style: a first word without "-" is a bundle of letters, and each
// letter that takes a value takes the next word, in order (tar cfC x.tar dir).
ScannedLine scan_tar_line(const Words& words, std::size_t from, const ProgramOptions& syntax,
                          CommandReading& reading) {
  ScannedLine line;
  from = first_word(words, from);
  if (from < words.size()) {
    const WordText first = text_of(words[from]);
    if (!first.text && first.may_be_option) reading.needs_approval = true;
    if (first.text && !first.text->empty() && first.text->front() != '-') {
      std::size_t next = first_word(words, from + 1);
      for (const char letter : *first.text) {
        ScannedLine::Option option{.name = std::string{'-', letter}, .index = from};
        if (syntax.letters_with_value.find(letter) != kNone && next < words.size()) {
          option.value = text_of(words[next]).text;
          option.value_made = !option.value;
          next = first_word(words, next + 1);
        }
        line.options.push_back(std::move(option));
      }
      from = next;
    }
  }
  ScannedLine rest = scan_line(words, from, syntax, reading);
  line.options.insert(line.options.end(), rest.options.begin(), rest.options.end());
  line.operands = std::move(rest.operands);
  return line;
}

class ProgramWordsReader {
 public:
  ProgramWordsReader(const Words& words, std::size_t pos, CommandReading& reading)
      : words_(words), pos_(pos), reading_(reading) {}

  // A path the program writes; one the shell makes cannot be judged.
  void written(const std::optional<std::string>& path, std::string_view folder = {}) {
    if (!path) {
      reading_.needs_approval = true;
      return;
    }
    reading_.written_paths.push_back(in_folder(folder, *path));
  }

  // The values of the named options, each a written path (in `folder`).
  void written_values(const ScannedLine& line, std::string_view names,
                      std::string_view folder = {}) {
    for (const ScannedLine::Option& option : line.options) {
      if (!listed(names, option.name)) continue;
      if (option.value_made) reading_.needs_approval = true;
      if (option.value && *option.value != "-") written(option.value, folder);
    }
  }

  void read_writes(const WritingProgram& program) {
    const std::string_view name = program.name;
    if (name == "tar") return read_tar(program);
    if (name == "git") return read_git(program);
    const ScannedLine line = scan_line(words_, pos_ + 1, program.options, reading_);
    if (name == "sed") return read_sed(line);
    if (name == "curl") return read_curl(line, program);
    if (name == "wget") return read_wget(line, program);
    if (name == "patch") return read_patch(line, program);
    if (name == "dd") return read_dd(line);
    written_values(line, program.written_options);
    const auto& operands = line.operands;
    WrittenOperands which = program.operands;
    const bool target_given = line.has("-t --target-directory");
    if (name == "install" && line.has("-d --directory")) which = WrittenOperands::all;
    if ((name == "cp" || name == "ln" || name == "install") && target_given)
      which = WrittenOperands::none;
    if (line.has("--reference") || (name == "chmod" && mode_as_option())) {
      which = WrittenOperands::all;
    }
    switch (which) {
      case WrittenOperands::none:
        break;
      case WrittenOperands::all:
        for (const ScannedLine::Operand& operand : operands) written(operand.text);
        break;
      case WrittenOperands::last:
        if (operands.size() >= 2) {
          written(operands.back().text);
        } else if (name == "ln" && operands.size() == 1) {
          // ln TARGET makes a link of the target's name here.
          if (!operands[0].text) {
            reading_.needs_approval = true;
          } else {
            written(std::string(base_name(*operands[0].text)));
          }
        }
        break;
      case WrittenOperands::second:
        if (operands.size() >= 2) {
          written(operands[1].text);
        } else if (name == "split") {
          written(std::string("x"));  // its prefix by default
        }
        break;
      case WrittenOperands::after_first:
        for (std::size_t k = 1; k < operands.size(); ++k) written(operands[k].text);
        break;
    }
    if (name == "csplit" && !line.has("-f --prefix")) written(std::string("xx"));
    if ((name == "cp" || name == "mv" || name == "ln" || name == "install") &&
        !(name == "install" && line.has("-d --directory")))
      read_landings(line, name);
  }

  // Where cp, mv, ln and install put each source, as coreutils decides: into the folder of -t;
  // into the last operand when it must be a folder (more than one source, or cp --parents), or
  // when it is one as the write finds it (two operands); -T makes the last operand the file
  // itself.
  void read_landings(const ScannedLine& line, std::string_view name) {
    if (line.has("-T --no-target-directory")) return;
    const std::vector<ScannedLine::Operand>& operands = line.operands;
    const bool parents = name == "cp" && line.has("--parents");
    std::vector<std::string> folders;
    std::size_t sources = operands.size();
    bool must_be_folder = true;
    // A -t the shell makes asks already, as a written path.
    for (const ScannedLine::Option& option : line.options) {
      if ((option.name == "-t" || option.name == "--target-directory") && option.value)
        folders.push_back(*option.value);
    }
    if (!line.has("-t --target-directory")) {
      if (operands.size() < 2 || !operands.back().text) return;
      sources = operands.size() - 1;
      folders.push_back(*operands.back().text);
      must_be_folder = parents || operands.size() > 2;
    }
    for (const std::string& folder : folders) {
      for (std::size_t k = 0; k < sources; ++k) {
        std::optional<std::string> entry = landing_name(operands[k].text, parents);
        if (must_be_folder && entry) {
          written(in_folder(folder, *entry));
        } else {
          reading_.folder_entries.push_back(
              {.folder = folder,
               .name = std::move(entry),
               .link_followed = name != "ln" || !line.has("-n --no-dereference")});
        }
      }
    }
  }

  void read_runs(const CommandOptions& program) {
    const std::string_view name = program.name;
    if (name == "gdb") return read_gdb(program);
    if (name == "vim") return read_vim();
    if (name == "zip") return read_zip(program);
    const ScannedLine line = name == "tar"
                                 ? scan_tar_line(words_, pos_ + 1, program.options, reading_)
                                 : scan_line(words_, pos_ + 1, program.options, reading_);
    if (name == "git") {
      // Before the subcommand: -c and --config-env always, --exec-path with a folder.
      for (const ScannedLine::Option& option : line.options) {
        if (option.name == "--exec-path" ? option.value.has_value() || option.value_made
                                         : listed(program.runs, option.name))
          reading_.needs_approval = true;
      }
      if (line.operands.empty()) return;
      const std::size_t subcommand = line.operands.front().index;
      const ScannedLine rest = scan_line(words_, subcommand + 1, kGitSubcommandOptions, reading_);
      if (rest.has("--upload-pack --receive-pack --exec")) reading_.needs_approval = true;
      if (line.operands.front().text == "clone" && rest.has("-u")) reading_.needs_approval = true;
      return;
    }
    for (const ScannedLine::Option& option : line.options) {
      if (!listed(program.runs, option.name)) continue;
      if (option.name == "--checkpoint-action" && quiet_checkpoint_action(option.value)) continue;
      reading_.needs_approval = true;
    }
  }

 private:
  // The words of the line after the command word that are not redirections, as text (nothing for
  // a word the shell makes).
  template <typename Visit>
  void each_word(Visit visit) const {
    for (std::size_t k = pos_ + 1; k < words_.size(); ++k) {
      if (is_redirection_operator(words_[k])) {
        ++k;
        continue;
      }
      visit(text_of(words_[k]), k);
    }
  }

  // chmod -w FILE: a mode spelled as an option, so that every operand is a file.
  bool mode_as_option() const {
    bool found = false;
    each_word([&](const WordText& word, std::size_t) {
      if (word.text && word.text->size() > 1 && word.text->front() == '-' &&
          word.text->find_first_not_of("rwxXstugoa+=-,01234567", 1) == kNone &&
          word.text->find_first_of("rwxXst01234567", 1) != kNone)
        found = true;
    });
    return found;
  }

  static bool quiet_checkpoint_action(const std::optional<std::string>& value) {
    if (!value) return false;
    if (listed(kQuietCheckpointActions, *value)) return true;
    for (std::size_t at = 0; at < kQuietCheckpointPrefixes.size();) {
      std::size_t end = kQuietCheckpointPrefixes.find(' ', at);
      if (end == kNone) end = kQuietCheckpointPrefixes.size();
      const std::string_view prefix = kQuietCheckpointPrefixes.substr(at, end - at);
      // "echo" alone, or with "=" and a text.
      if (*value == prefix ||
          (value->starts_with(prefix) && (prefix.ends_with('=') || (*value)[prefix.size()] == '=')))
        return true;
      at = end + 1;
    }
    return false;
  }

  void read_sed(const ScannedLine& line) {
    std::string script;
    bool given = false;
    for (const ScannedLine::Option& option : line.options) {
      // A script read from a file: what it writes is not in the text.
      if (option.name == "-f" || option.name == "--file") reading_.needs_approval = true;
      if (option.name != "-e" && option.name != "--expression") continue;
      given = true;
      if (!option.value) {
        if (option.value_made) reading_.needs_approval = true;
        continue;
      }
      if (!script.empty()) script += '\n';
      script += *option.value;
    }
    std::size_t first_file = 0;
    if (!given && !line.has("-f --file")) {
      if (line.operands.empty()) return;
      if (!line.operands.front().text) {
        reading_.needs_approval = true;
      } else {
        script = *line.operands.front().text;
      }
      first_file = 1;
    }
    std::vector<std::string> files;
    if (!sed_script_writes(script, files)) reading_.needs_approval = true;
    for (std::string& file : files) {
      // sed writes these two itself, to its own output and error.
      if (file != "/dev/stdout" && file != "/dev/stderr") written(std::move(file));
    }
    const auto in_place = std::find_if(line.options.begin(), line.options.end(),
                                       [](const ScannedLine::Option& option) {
                                         return option.name == "-i" || option.name == "--in-place";
                                       });
    if (in_place == line.options.end()) return;
    for (std::size_t k = first_file; k < line.operands.size(); ++k) {
      const std::optional<std::string>& file = line.operands[k].text;
      written(file);
      if (!file || !in_place->value || in_place->value->empty()) continue;
      // The backup: the suffix after the file's name, or with "*" the file's name put in its
      // place (a "/" in it naming another folder).
      const std::string& suffix = *in_place->value;
      if (suffix.find('*') == kNone) {
        written(*file + suffix);
        continue;
      }
      std::string backup;
      for (const char c : suffix) {
        if (c == '*') {
          backup += base_name(*file);
        } else {
          backup += c;
        }
      }
      const std::size_t slash = file->rfind('/');
      written(suffix.find('/') == kNone && slash != kNone ? file->substr(0, slash + 1) + backup
                                                          : backup);
    }
  }

  void read_tar(const WritingProgram& program) {
    const ScannedLine line = scan_tar_line(words_, pos_ + 1, program.options, reading_);
    written_values(line, program.written_options);
    if (line.has("-c -r -u -A --create --append --update --catenate --concatenate --delete"))
      written_values(line, "-f --file -g --listed-incremental");
    if (!line.has("-x --extract --get") || line.has("-O --to-stdout --to-command")) return;
    // Each -C is taken from the folder of the one before; without one before the first member
    // named, members are extracted here.
    std::string folder;
    bool here = true;
    const std::size_t first_member = line.operands.empty() ? kNone : line.operands.front().index;
    for (const ScannedLine::Option& option : line.options) {
      if (option.name != "-C" && option.name != "--directory") continue;
      if (option.index < first_member) here = false;
      if (!option.value) {
        reading_.needs_approval = true;
        continue;
      }
      folder = in_folder(folder, *option.value);
      written(folder);
    }
    if (here) written(std::string("."));
  }

  void read_git(const WritingProgram& program) {
    const ScannedLine global = scan_line(words_, pos_ + 1, kGitOptions, reading_);
    std::string folder;
    for (const ScannedLine::Option& option : global.options) {
      if (option.name != "-C") continue;
      if (!option.value) {
        reading_.needs_approval = true;
        continue;
      }
      folder = in_folder(folder, *option.value);
    }
    if (global.operands.empty()) return;
    const ScannedLine::Operand& subcommand = global.operands.front();
    const ScannedLine line = scan_line(words_, subcommand.index + 1, program.options, reading_);
    // -o is format-patch's folder and archive's file; elsewhere it is no output (commit -o).
    const bool short_output = subcommand.text == "format-patch" || subcommand.text == "archive";
    written_values(line, short_output ? program.written_options : "--output --output-directory",
                   folder);
  }

  void read_curl(const ScannedLine& line, const WritingProgram& program) {
    std::string folder;
    for (const ScannedLine::Option& option : line.options) {
      if (option.name != "--output-dir") continue;
      if (!option.value) {
        reading_.needs_approval = true;
        continue;
      }
      folder = *option.value;
      written(folder);
    }
    // -o is taken in the folder of --output-dir; the other files curl keeps are not.
    for (const ScannedLine::Option& option : line.options) {
      if (!listed(program.written_options, option.name)) continue;
      if (option.value_made) reading_.needs_approval = true;
      const bool output = option.name == "-o" || option.name == "--output";
      if (option.value && *option.value != "-") written(option.value, output ? folder : "");
    }
    if (!line.has("-O --remote-name --remote-name-all -J --remote-header-name")) return;
    // The file is named after the last part of the URL's path, in the folder.
    const std::string here = folder.empty() ? std::string(".") : folder;
    written(here);
    for (const ScannedLine::Operand& url : line.operands) {
      if (!url.text) continue;
      std::string_view path(*url.text);
      path = path.substr(0, path.find_first_of("?#"));
      const std::size_t scheme = path.find("://");
      if (scheme != kNone) path.remove_prefix(scheme + 3);
      const std::size_t slash = path.rfind('/');
      if (slash == kNone) continue;
      const std::string_view file = path.substr(slash + 1);
      if (!file.empty() && file.find_first_of("[]{}") == kNone && file != "." && file != "..")
        written(in_folder(here, file));
    }
  }

  void read_wget(const ScannedLine& line, const WritingProgram& program) {
    written_values(line, program.written_options);
    if (line.has("-O --output-document")) return;
    bool prefix = false;
    for (const ScannedLine::Option& option : line.options) {
      if (option.name != "-P" && option.name != "--directory-prefix") continue;
      prefix = true;
      written(option.value);
    }
    if (!prefix) written(std::string("."));
  }

  void read_patch(const ScannedLine& line, const WritingProgram& program) {
    // patch works in the folder of -d: every name it is given is taken from there.
    std::string folder;
    for (const ScannedLine::Option& option : line.options) {
      if (option.name != "-d" && option.name != "--directory") continue;
      if (!option.value) {
        reading_.needs_approval = true;
        continue;
      }
      folder = in_folder(folder, *option.value);
    }
    written_values(line, program.written_options, folder);
    if (line.has("--dry-run")) return;
    if (!line.operands.empty()) {
      written(line.operands.front().text, folder);
    } else if (!line.has("-o --output")) {
      written(folder.empty() ? std::string(".") : folder);
    }
  }

  void read_dd(const ScannedLine& line) {
    for (const ScannedLine::Operand& operand : line.operands) {
      if (!operand.text) {
        const ShellWord word = read_shell_word(words_[operand.index]);
        const std::string_view known = word.known_prefix();
        if (known.size() < 3 || known.starts_with("of=")) reading_.needs_approval = true;
        continue;
      }
      if (operand.text->starts_with("of=")) written(operand.text->substr(3));
    }
  }

  // gdb reads its options one dash or two alike, and each of its long ones by any start of it
  // longer than a letter; its words after --args are the program's.
  void read_gdb(const CommandOptions& program) {
    bool done = false;
    each_word([&](const WordText& word, std::size_t) {
      if (done) return;
      if (!word.text) {
        if (word.may_be_option) reading_.needs_approval = true;
        return;
      }
      std::string_view name(*word.text);
      if (name == "--args" || name == "-args") {
        done = true;
        return;
      }
      if (!name.starts_with('-')) return;
      name.remove_prefix(name.starts_with("--") ? 2 : 1);
      name = name.substr(0, name.find('='));
      const std::string dashed = "-" + std::string(name);
      const std::string long_dashed = "--" + std::string(name);
      if (listed(program.runs, dashed) || listed(program.runs, long_dashed)) {
        reading_.needs_approval = true;
        return;
      }
      for (const std::string_view option :
           {"eval-command", "command", "init-command", "init-eval-command"}) {
        if (name.size() > 2 && option.starts_with(name)) reading_.needs_approval = true;
      }
    });
  }

  // vim: -c CMD (or -cCMD), --cmd CMD, +CMD (a line number or + alone runs nothing), -S FILE
  // and -u FILE (unless NONE, NORC or DEFAULTS), up to "--".
  void read_vim() {
    bool ended = false;
    bool init_value = false;  // the word after -u
    each_word([&](const WordText& word, std::size_t) {
      if (ended) return;
      if (!word.text) {
        if (word.may_be_option || init_value) reading_.needs_approval = true;
        init_value = false;
        return;
      }
      const std::string& text = *word.text;
      if (init_value) {
        if (!listed(kVimNoInit, text)) reading_.needs_approval = true;
        init_value = false;
        return;
      }
      if (text == "--") {
        ended = true;
      } else if (text.starts_with('+')) {
        if (text.find_first_not_of("0123456789", 1) != kNone) reading_.needs_approval = true;
      } else if (text.starts_with("-c") || text == "--cmd" || text.starts_with("-S")) {
        reading_.needs_approval = true;
      } else if (text == "-u") {
        init_value = true;
      } else if (text.starts_with("-u") && !listed(kVimNoInit, text.substr(2))) {
        reading_.needs_approval = true;
      }
    });
    if (init_value) reading_.needs_approval = true;
  }

  // zip's -TT (alone or at the end of a bundle of letters) and --unzip-command, by any start of
  // it.
  void read_zip(const CommandOptions& program) {
    each_word([&](const WordText& word, std::size_t) {
      if (!word.text) {
        if (word.may_be_option) reading_.needs_approval = true;
        return;
      }
      const std::string_view text(*word.text);
      if (text.starts_with("--")) {
        if (long_name(text.substr(0, text.find('=')), program.options) == "--unzip-command")
          reading_.needs_approval = true;
      } else if (text.starts_with('-') && text.find("TT") != kNone) {
        reading_.needs_approval = true;
      }
    });
  }

  const Words& words_;
  std::size_t pos_;
  CommandReading& reading_;
};

// Commands of sed that take no argument, and those whose argument runs to the end of the line.
constexpr std::string_view kSedPlain = "=dDgGhHnNpPxzFl";
constexpr std::string_view kSedToLineEnd = "rRwWe";

bool sed_space(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

bool sed_script_writes(std::string_view script, std::vector<std::string>& written) {
  std::size_t i = 0;
  const std::size_t n = script.size();
  const auto skip_spaces = [&] {
    while (i < n && sed_space(script[i])) ++i;
  };
  // Passes a text that ends at an unescaped `delimiter`; false when none ends it.
  const auto past_delimited = [&](char delimiter) {
    for (; i < n; ++i) {
      if (script[i] == '\\') {
        ++i;
        continue;
      }
      if (script[i] == delimiter) {
        ++i;
        return true;
      }
    }
    return false;
  };
  // The rest of the line (a file name, a text, a command).
  const auto rest_of_line = [&] {
    const std::size_t start = i;
    while (i < n && script[i] != '\n') ++i;
    return std::string(script.substr(start, i - start));
  };
  const auto address = [&]() -> bool {
    if (i >= n) return true;
    const char c = script[i];
    if (c >= '0' && c <= '9') {
      while (i < n && ((script[i] >= '0' && script[i] <= '9') || script[i] == '~')) ++i;
    } else if (c == '$') {
      ++i;
    } else if (c == '/' || c == '\\') {
      char delimiter = '/';
      if (c == '\\') {
        if (i + 1 >= n || script[i + 1] == '\n') return false;
        delimiter = script[i + 1];
        ++i;
      }
      ++i;
      if (!past_delimited(delimiter)) return false;
      while (i < n && (script[i] == 'I' || script[i] == 'M')) ++i;
    }
    return true;
  };
  for (;;) {
    while (i < n && (sed_space(script[i]) || script[i] == '\n' || script[i] == ';')) ++i;
    if (i >= n) return true;
    if (script[i] == '#') {
      rest_of_line();
      continue;
    }
    if (!address()) return false;
    skip_spaces();
    if (i < n && script[i] == ',') {
      ++i;
      skip_spaces();
      if (i < n && (script[i] == '+' || script[i] == '~')) ++i;
      if (!address()) return false;
      skip_spaces();
    }
    while (i < n && (script[i] == '!' || sed_space(script[i]))) ++i;
    if (i >= n) return false;
    const char command = script[i++];
    if (command == '{' || command == '}') continue;
    if (command == 's' || command == 'y') {
      if (i >= n || script[i] == '\n' || script[i] == '\\') return false;
      const char delimiter = script[i++];
      if (!past_delimited(delimiter) || !past_delimited(delimiter)) return false;
      if (command == 'y') continue;
      // The flags of s, the last of which may be w and its file.
      while (i < n) {
        const char flag = script[i];
        if (flag == 'w') {
          ++i;
          skip_spaces();
          written.push_back(rest_of_line());
          break;
        }
        if (std::string_view("gpiImMe0123456789").find(flag) == kNone) break;
        ++i;
      }
      continue;
    }
    if (command == 'a' || command == 'i' || command == 'c') {
      // A text whose lines go on after a backslash at their end.
      while (rest_of_line().ends_with('\\') && i < n) ++i;
      continue;
    }
    if (kSedToLineEnd.find(command) != kNone) {
      skip_spaces();
      std::string argument = rest_of_line();
      if (command == 'w' || command == 'W') written.push_back(std::move(argument));
      continue;
    }
    if (command == ':' || command == 'b' || command == 't' || command == 'T' || command == 'v') {
      // A label (or a version) up to the end of the line or a ";".
      while (i < n && script[i] != '\n' && script[i] != ';') ++i;
      continue;
    }
    if (command == 'q' || command == 'Q' || command == 'l' || command == 'L') {
      skip_spaces();
      while (i < n && script[i] >= '0' && script[i] <= '9') ++i;
      continue;
    }
    if (kSedPlain.find(command) != kNone) continue;
    return false;
  }
}

void read_program_words(const Words& words, std::size_t pos, std::string_view program,
                        CommandReading& reading) {
  const std::string_view name = listed(kVimNames, program) ? std::string_view("vim") : program;
  ProgramWordsReader reader(words, pos, reading);
  for (const WritingProgram& writer : writing_programs()) {
    if (writer.name == name) reader.read_writes(writer);
  }
  for (const CommandOptions& runner : command_options()) {
    if (runner.name == name) reader.read_runs(runner);
  }
}

}  // namespace velk::policy::detail
