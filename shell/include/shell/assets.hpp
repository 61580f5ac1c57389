#pragma once
// Looking up and serving the embedded assets.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "shell/context.hpp"
#include "shell/error.hpp"

namespace shell::assets {

// The asset for a request path: the key itself, else key + ".html", else
// key + "/index.html", else "/index.html". Null only when none of them exists.
Asset const* find(std::span<const Asset>, std::string_view path);

// The content type that the key's file extension calls for.
std::string_view content_type(std::string_view key);

// The body as served: Brotli-decoded, checked against the recorded size.
std::expected<std::string, Error> decompress(Asset const&);

struct Served {
    std::string key;
    std::string content_type;
    std::string body;
};
std::expected<Served, Error> serve(std::span<const Asset>, std::string_view path);

}
