// Credentials written into URLs ("https://TOKEN@host/path"): finding them,
// removing them, and masking them wherever a URL is shown to the user, so a
// token typed into a clone or remote URL is neither kept where git would
// prefer it over the credential helper nor echoed back in a reply.
//
// Safety: an address is read in git's own order and grammar (its form,
// then the user information as git's credential code, libcurl or ssh reads
// it); a form whose user information the server cannot hand git beside the
// command line is refused, never passed on.
#ifndef QUILLON_CORE_GIT_URL_CREDENTIALS_H_
#define QUILLON_CORE_GIT_URL_CREDENTIALS_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/git/git_runner.h"

namespace quillon::git {

// The forms of address git tells apart, read in git's order: a
// "<transport>::<address>" first (git runs git-remote-<transport> with the
// address on its command line), then a URL ("<scheme>://", the scheme of
// letters, digits, '+', '-' and '.'), then a path (no ':' before the first
// '/'), else an scp-like "[user@]host:path" that git hands ssh.
enum class UrlForm {
  kTransport,  // "<transport>::<address>"
  kHttp,       // http:// or https://, any letter case (git gets it in lower case)
  kSsh,        // ssh://, git+ssh://, ssh+git:// (as git spells them)
  kOtherUrl,   // any other "<scheme>://": git://, file://, a remote helper's
  kScp,        // "[user@]host:path", brackets allowed around the host part
  kLocal,      // a path
};

// The form of `url`; *name (when given) gets the transport or the scheme
// as written ("" for the scp-like and local forms).
UrlForm ReadUrlForm(std::string_view url, std::string* name = nullptr);

// The address of a "<transport>::<address>"; any other URL as it is.
std::string_view TransportAddress(std::string_view url);

// `url` without the user information of an http or https URL (of the
// address of a "<transport>::<address>" too), every other byte kept; any
// other URL as it is.
std::string UrlWithoutUserInfo(std::string_view url);

// The pieces of "scheme://USERINFO@rest": USERINFO is one or more characters
// other than '/' and '@' right after the scheme, so it ends at the first '@'
// and an '@' inside the path is never taken for it. `rest` runs to the end of
// the text and holds no line feed; one line feed ending the text is allowed
// and belongs to no piece. Schemes are matched case-sensitively.
struct UrlUserInfo {
  std::string scheme;    // "https://" or "http://", with its "://"
  std::string userinfo;  // the token, or "user:token"
  std::string rest;      // host and path
};

// Matches "http://" or "https://" URLs with user information.
std::optional<UrlUserInfo> MatchHttpUserInfo(std::string_view url);

// Matches only "https://" URLs with user information.
std::optional<UrlUserInfo> MatchHttpsUserInfo(std::string_view url);

// The URL without its user information and its '@' when it is an http or
// https URL that has some; otherwise the URL unchanged (scp-like and ssh
// addresses included).
std::string StripUrlUserInfo(std::string_view url);

// StripUrlUserInfo(url) with every "https://" turned into
// "https://TOKEN@"; an http URL comes back without any token.
std::string InjectUrlToken(std::string_view url, std::string_view token);

// True when the authority part of `url` (after its last "://", up to the
// first '/') holds an '@': the test that decides whether a cloned URL
// carried credentials. scp-like "user@host:path" addresses count as well.
bool UrlCarriesUserInfo(std::string_view url);

// The user information of an "https://USERINFO@..." URL at the start of
// `url`, or empty when there is none.
std::string HttpsUserInfo(std::string_view url);

// A "scheme://..." URL as git's credential code reads it (which is also
// what its http transport sends): the user information runs from the "://"
// to the first '@', provided that '@' comes before the first '/', '?' or
// '#'; within it the user name ends at the first ':'. Name, password and
// host are percent-decoded (an escape that is not one stays as written).
struct GitUrl {
  std::string scheme;  // before the "://", as written
  bool has_userinfo = false;
  std::string username;                 // decoded; "" when none
  std::optional<std::string> password;  // decoded; nullopt without a ':'
  std::string raw_host;                 // as written, port included
  std::string host;                     // decoded
  std::string rest;                     // from the '/', '?' or '#' after the host on
};

// nullopt when `url` has no "://" or nothing before it.
std::optional<GitUrl> ParseGitUrl(std::string_view url);

// True for a scheme git's http transport serves: http or https, in any
// letter case (git itself only finds its helper for the lower-case ones).
bool IsHttpScheme(std::string_view scheme);

// An http or https URL in the form to hand git: the scheme in lower case and
// no user information when that information holds a secret (HasHttpSecret);
// the credential it held travels beside it. A user name alone (Bitbucket's
// and Azure DevOps' "https://alice@host/r.git") is no secret: it stays in
// the URL, without a credential, and git asks the user's own helpers for
// the password with that user name, as it would in a terminal. Any other
// URL is returned as it is, without a credential.
// The host of a URL that carries a credential goes to git in the spelling
// libcurl gives it after parsing (escapes decoded, a numeric IPv4 address
// as four decimal numbers, an IPv6 address shortened, a port without
// leading zeros): git names to its credential helper the host of the URL
// libcurl reports it reached, and any other spelling would find the
// credential's host no longer matching ("could not read Username").
struct UrlForGit {
  std::string url;
  std::optional<HttpCredential> credential;
};

// `raw_host` ("host[:port]" as written in a URL) as libcurl spells it once
// parsed: escapes decoded where the result is a plain host name, a numeric
// IPv4 address in any of the forms libcurl reads ("127.1", "0x7f000001",
// "0177.0.0.1") as four decimal numbers, a bracketed IPv6 address in its
// shortest form when that is shorter, the port's leading zeros dropped.
// Letter case, a trailing dot and a default port stay, as libcurl keeps
// them.
std::string CurlHostSpelling(std::string_view raw_host);

// A port as libcurl reads it: its leading zeros dropped ("0443" is "443",
// "000" is "0"); nullopt for a text that is not all ASCII digits (or empty).
std::optional<std::string_view> PortNumber(std::string_view port);

// The path git names to a credential helper for `url` (when
// credential.useHttpPath is set): what follows the host, leading and
// trailing '/' removed, decoded.
std::string CredentialPath(std::string_view url);

// The text of the refusal below.
inline constexpr char kRawAtInUserInfo[] =
    "Invalid URL: an \"@\" in the user name or password must be written as %40";

inline constexpr char kAtInHost[] =
    "Invalid URL: its host holds an \"@\" (a user name or password ends at a raw \"@\")";

inline constexpr char kQueryMarkInUserInfo[] =
    "Invalid URL: a \"?\" or \"#\" in the user name or password must be written as %3F or %23";

// True when what follows the "://" of `url`, up to its first '/', holds an
// '@': a user information git's credential code does not read when a '?'
// or '#' comes before that '@' ("http://alice:pa?ss@host/r.git"), though
// git's http helper gets it, password and all, on its command line.
bool AuthorityHoldsAt(std::string_view url);

inline constexpr char kLineBreakInUrl[] =
    "Invalid URL: its user name, password or host holds a line break";

// A host that opens a '[' it does not close before the path: git reads no
// user information there, and its http helper would get the rest
// ("http://[alice:T/OK@host]/r.git"), password and all, on its command line.
inline constexpr char kUnclosedBracket[] =
    "Invalid URL: its host opens a \"[\" that it does not close before the path";

// UrlForGit for `url`; invalid argument kRawAtInUserInfo when its host, as
// git reads it, holds an '@' (a raw '@' in a password: git ends the user
// information at the first one and cannot use such a URL), kAtInHost when
// it holds one only decoded ("http://alice%3aTOK%40host/r.git": no host has
// one, and the URL, token and all, would go onto git's command line),
// kQueryMarkInUserInfo when a '?' or '#' comes before the '@' that ends
// its user information (AuthorityHoldsAt: git reads no credential, and the
// URL, password and all, would go onto git's command line),
// kUnclosedBracket when its host opens a '[' it does not close, and
// kLineBreakInUrl when, in a URL with user information, the decoded user
// name, password or host holds a line feed or carriage return.
Result<UrlForGit> PrepareUrl(std::string_view url);

// True when `url` is an http or https URL holding user information.
bool HasHttpCredentials(std::string_view url);

// True when `url` is an http or https URL whose user information holds a
// secret: a password (an empty one too, which git sends without asking any
// helper), a user name that is a token (LooksLikeToken: it goes with an
// empty password, and never onto a command line), or an empty user name.
// A user name alone is none: the URL is handed to git as it is.
bool HasHttpSecret(std::string_view url);

// `text` with the user information of every "://USERINFO@" in it replaced
// by "***": "fatal: 'https://tok@host/r'" becomes
// "fatal: 'https://***@host/r'". User information here is everything up to
// the last '@' before the first '/' or white space after the "://". A
// password in an scp-like address ("alice:TOK@host:r.git") is hidden too:
// in each run of characters other than white space, quotes and '/', what
// lies between the first ':' and an '@' followed by a host and a ':'
// becomes "***" (a file named "notes:v2@final.txt" stays as it is).
std::string MaskUrlCredentials(std::string_view text);

// True when `url`, read in its form (ReadUrlForm), carries what the server
// may not hand git: a "<transport>::<address>" whose address holds an '@',
// a URL of a scheme other than http, https and ssh with any user
// information ("git://alice@host/r.git", "file://alice:TOK@/path"), a URL
// git reads a password from ("ssh://alice:TOK@host/r.git"), and an ssh or
// scp-like address whose host part as git hands it to ssh holds a ':'
// before an '@': up to the first '/' after a URL's "://" (a '?' or '#'
// included: "ssh://alice:pa?ss@host/r.git"), up to the first ':' of an
// scp-like address, and a bracketed host part (a '[' at its start, or
// after an '@') up to the separator after its ']'
// ("[alice:T/OK@host]:r.git", "ssh://[alice:T/OK@host]/r.git"). An
// scp-like address is judged by every piece between slashes too
// ("http:/alice:TOK@host/r.git"), and one that is an http URL short of a
// '/' ("https:/TOKEN@host/r", " https://TOKEN@host/r") with any '@'. Each
// is judged as written and percent-decoded as git decodes it, and again
// (up to four times: "%253a" is no part of a user name). An http or https
// URL is PrepareUrl's; a user name alone ("git@host:r.git",
// "ssh://git@host/r.git"), the path after a URL's host
// ("ssh://git@host/x:y@z.git") and a local path ("dir/a:b@c.git") hold no
// password git reads.
bool CarriesCredentialsOutsideHttp(std::string_view url);

// A URL shown on its own (a remote's), masked by its form: a local path
// not at all ("/srv/x:y@z.git" is a folder); a transport's address up to
// its last '@' ("https::***@host/r.git"); a URL as MaskUrlCredentials
// does, its host part as git reads it hidden whole
// ("ssh://***@host]/r.git"); an scp-like address's password in its host
// part ("[alice:***@host]:r.git"), and in each run of characters other
// than white space, quotes and '/' what lies between the first ':' and an
// '@' after it ("http:alice:TOK@host/r" becomes "http:***@host/r").
std::string MaskUrl(std::string_view url);

// A URL named in a refusal: decoded as git decodes it (and again, as
// CarriesCredentialsOutsideHttp reads it), so an escaped ':' or '@' hides
// nothing, and masked by MaskUrl before each decoding and after the last,
// so an escaped '/', blank or line break in a password shows no part of it;
// the part before the first '/' as written is masked decoded, as one piece.
std::string MaskRefusedUrl(std::string_view url);

// The refusal of a URL of `form` (kTransport or kOtherUrl, its transport
// or scheme `name`) that carries user information: "Invalid URL '<url,
// masked>': git's <name>::<address> form may not carry ..." (or "git's
// <name>:// URLs may not carry ...").
std::string UserInfoRefusal(std::string_view url, UrlForm form, std::string_view name);

// The refusal of an http(s) URL whose password holds a raw '/' (git would
// read its tail as the path and put it on a command line).
inline constexpr char kPasswordCutBySlash[] =
    ": git ends the host part at the first '/', so the rest of the password would be read as the "
    "path and shown on a command line every user of this machine can read; write a '/' in a "
    "password as %2F";

inline constexpr char kCredentialsOnlyOverHttp[] =
    ": only http and https URLs may carry a password here (git would put any other on a command "
    "line every user of this machine can read); use an ssh key or a credential helper instead";

// OK for a URL the server may hand git (a clone's, a new remote's, a push
// or pull operand); invalid argument naming the URL (credentials masked)
// when it holds a line break ("Invalid URL (it holds a line break): ..."),
// when a transport's address or another scheme's URL carries user
// information (UserInfoRefusal), or when CarriesCredentialsOutsideHttp
// otherwise ("Invalid URL '<url>'" + kCredentialsOnlyOverHttp). An http or
// https URL git cannot use is PrepareUrl's to refuse.
Status CheckUrlForGit(std::string_view url);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_URL_CREDENTIALS_H_
