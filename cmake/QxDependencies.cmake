# Third-party libraries as Debian 12 ships them. mbedtls has no CMake or
# pkg-config files there, so its libraries are found directly.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(GTest QUIET)
option(QX_BUILD_TESTS "Build the tests and benchmarks (GoogleTest)" ${GTest_FOUND})
if(QX_BUILD_TESTS AND NOT GTest_FOUND)
  message(FATAL_ERROR "QX_BUILD_TESTS needs GoogleTest (googletest, libgtest-dev, libgmock-dev)")
endif()

find_path(MBEDTLS_INCLUDE_DIR mbedtls/version.h REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
find_library(MBEDX509_LIBRARY mbedx509 REQUIRED)
add_library(qx_mbedtls INTERFACE)
target_include_directories(qx_mbedtls INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(qx_mbedtls INTERFACE ${MBEDX509_LIBRARY} ${MBEDCRYPTO_LIBRARY})

find_path(TINYXML_INCLUDE_DIR tinyxml.h REQUIRED)
find_library(TINYXML_LIBRARY tinyxml REQUIRED)
add_library(qx_tinyxml INTERFACE)
target_include_directories(qx_tinyxml INTERFACE ${TINYXML_INCLUDE_DIR})
target_link_libraries(qx_tinyxml INTERFACE ${TINYXML_LIBRARY})
target_compile_definitions(qx_tinyxml INTERFACE TIXML_USE_STL)

find_path(LIBUSB_INCLUDE_DIR usb.h REQUIRED)
find_library(LIBUSB_LIBRARY NAMES usb REQUIRED)
add_library(qx_libusb INTERFACE)
target_include_directories(qx_libusb INTERFACE ${LIBUSB_INCLUDE_DIR})
target_link_libraries(qx_libusb INTERFACE ${LIBUSB_LIBRARY})

# The standard PKCS#11 header from p11-kit's development package.
find_path(PKCS11_INCLUDE_DIR p11-kit/pkcs11.h PATH_SUFFIXES p11-kit-1 REQUIRED)
add_library(qx_pkcs11_header INTERFACE)
target_include_directories(qx_pkcs11_header INTERFACE ${PKCS11_INCLUDE_DIR})

# libcrypto is used through its low-level BN, EC and RC2 calls.
add_library(qx_libcrypto INTERFACE)
target_link_libraries(qx_libcrypto INTERFACE OpenSSL::Crypto)
target_compile_definitions(qx_libcrypto INTERFACE OPENSSL_API_COMPAT=0x10100000L OPENSSL_SUPPRESS_DEPRECATED)
