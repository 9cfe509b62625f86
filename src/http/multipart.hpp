#pragma once

// Placeholder until the multipart/form-data codec lands; the request model refers to it.

#include <string>
#include <utility>
#include <vector>

#include "http/header.hpp"

namespace sigproxy::http {

struct FormFile {
  HeaderList partHeaders;  // the part's header lines as they arrived
  std::string content;
};

struct MultipartForm {
  std::string boundary;
  // One entry per name, in the order the names first arrived; values of one name in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> values;
  std::vector<std::pair<std::string, std::vector<FormFile>>> files;
};

}  // namespace sigproxy::http
