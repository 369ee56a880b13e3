// Keeping secrets out of texts that leave the process.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

/// `text` with every occurrence of `secret` (as is, percent-encoded or
/// JSON-escaped) replaced by "[MASKED]"; unchanged when `secret` is empty.
std::string mask_secret(std::string text, std::string_view secret);

/// The path (and query) of a URL, "/webhookb2/..." of "https://host/webhookb2/...";
/// empty when it has none beyond "/". Whoever holds a webhook's path can post
/// to it, so it is as secret as the whole URL.
std::string url_path(std::string_view url);

/// The user information of a URL, "bot:S3cret" of "https://bot:S3cret@host/";
/// empty when it has none.
std::string url_user_info(std::string_view url);

/// The password of a URL's user information, "S3cret" of
/// "https://bot:S3cret@host/"; empty when it has none.
std::string url_password(std::string_view url);

/// `text` with the user information of every URL in it ("scheme://USER:PASSWORD@")
/// shown as "***": "https://***@gitlab.example.com/api/v4".
std::string mask_url_credentials(std::string_view text);

/// The URL without its user information, for a link that others will see.
std::string without_url_credentials(std::string_view url);

}  // namespace quillmere
