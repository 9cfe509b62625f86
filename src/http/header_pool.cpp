#include "http/header_pool.hpp"

#include <vector>

#include "platform/thread_pools.hpp"

namespace sigproxy::http {

namespace {

struct KeptLists;
HeaderList& keptHeaders() {
  return platform::ThreadPool<Header, HeaderList>::get();
}
std::vector<HeaderList>& keptLists() {
  return platform::ThreadPool<KeptLists, std::vector<HeaderList>>::get();
}

// A string's capacity before it ever allocates (its inline buffer).
const std::size_t kInlineCapacity = std::string().capacity();

// How many kept headers appendHeader looks at for one with room enough.
constexpr std::size_t kLookedAt = 8;

bool worthKeeping(const Header& header) {
  const std::size_t room = header.name.capacity() + header.value.capacity();
  return room > 2 * kInlineCapacity && room <= kMaxKeptHeaderRoom;
}

}  // namespace

HeaderList takeHeaderList() {
  auto& lists = keptLists();
  if (lists.empty()) return {};
  HeaderList list = std::move(lists.back());
  lists.pop_back();
  return list;
}

Header& appendHeader(HeaderList& headers, std::string_view name, std::string_view value) {
  auto& spares = keptHeaders();
  // Strings this short need no room of their own; kept room is for those that do.
  const bool fitsInline = name.size() <= kInlineCapacity && value.size() <= kInlineCapacity;
  if (fitsInline || spares.empty())
    return headers.emplace_back(Header{normalizeHeaderName(name), std::string(value)});
  // Of the last few kept, the first with room for both strings, else the last: heads, their
  // replies and the signature's headers take from the same store in turn.
  std::size_t taken = spares.size() - 1;
  for (std::size_t i = spares.size(), looked = 0; i-- > 0 && looked < kLookedAt; ++looked) {
    if (spares[i].name.capacity() >= name.size() && spares[i].value.capacity() >= value.size()) {
      taken = i;
      break;
    }
  }
  Header& header = headers.emplace_back(std::move(spares[taken]));
  if (taken != spares.size() - 1) spares[taken] = std::move(spares.back());
  spares.pop_back();
  header.name.assign(name);
  normalizeHeaderNameInPlace(header.name);
  header.value.assign(value);
  return header;
}

void recycleHeaders(HeaderList& headers) {
  auto& spares = keptHeaders();
  // Last first, so that the next list takes them back in the order they had: a head's fields
  // come in much the same order every time, and so each string finds about the room it needs.
  for (auto it = headers.rbegin(); it != headers.rend() && spares.size() < kMaxKeptHeaders; ++it)
    if (worthKeeping(*it)) spares.push_back(std::move(*it));
  headers.clear();
}

void recycleHeaderList(HeaderList& headers) {
  recycleHeaders(headers);
  auto& lists = keptLists();
  if (headers.capacity() == 0 || headers.capacity() > kMaxKeptListRoom ||
      lists.size() >= kMaxKeptLists) {
    HeaderList().swap(headers);
    return;
  }
  lists.push_back(std::move(headers));
  headers = HeaderList();
}

}  // namespace sigproxy::http
