# Which library hashes with Keccak-256: OpenSSL's where the installed OpenSSL provides the digest
# (3.2 and later), Crypto++'s elsewhere. SIGPROXY_KECCAK=openssl or cryptopp asks for one; auto
# takes OpenSSL's when a program fetching KECCAK-256 builds and runs here.
set(SIGPROXY_KECCAK auto CACHE STRING "Keccak-256 from: auto, openssl or cryptopp")
set_property(CACHE SIGPROXY_KECCAK PROPERTY STRINGS auto openssl cryptopp)

set(SIGPROXY_KECCAK_LIBRARY cryptopp)
if(NOT SIGPROXY_KECCAK STREQUAL "cryptopp")
  find_package(OpenSSL 3.2 COMPONENTS Crypto QUIET)
  if(OpenSSL_FOUND)
    include(CheckCXXSourceRuns)
    include(CMakePushCheckState)
    cmake_push_check_state(RESET)
    set(CMAKE_REQUIRED_LIBRARIES OpenSSL::Crypto)
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_runs([=[
      #include <openssl/evp.h>
      int main() {
        EVP_MD* digest = EVP_MD_fetch(nullptr, "KECCAK-256", nullptr);
        unsigned char out[32];
        unsigned int size = 0;
        const bool ok = digest && EVP_Digest("", 0, out, &size, digest, nullptr) == 1 &&
                        size == 32 && out[0] == 0xc5 && out[31] == 0x70;
        EVP_MD_free(digest);
        return ok ? 0 : 1;
      }]=] SIGPROXY_OPENSSL_HAS_KECCAK)
    cmake_pop_check_state()
    if(SIGPROXY_OPENSSL_HAS_KECCAK)
      set(SIGPROXY_KECCAK_LIBRARY openssl)
    endif()
  endif()
  if(SIGPROXY_KECCAK STREQUAL "openssl" AND NOT SIGPROXY_KECCAK_LIBRARY STREQUAL "openssl")
    message(FATAL_ERROR "SIGPROXY_KECCAK=openssl, but no OpenSSL 3.2 or later with KECCAK-256 here")
  endif()
endif()
message(STATUS "Keccak-256 from ${SIGPROXY_KECCAK_LIBRARY}")
