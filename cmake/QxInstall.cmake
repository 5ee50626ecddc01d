# cmake --install: the module where PKCS#11 modules live, its p11-kit module
# file and the reader list (the manager's rules are in manager/CMakeLists.txt).
# Paths that name the prefix are made at install time, so that
# `cmake --install build --prefix DIR` gets them right. A system install
# (prefix /usr or /usr/local) puts the module file where p11-kit reads module
# files and the reader list at the one path the module reads; an install
# elsewhere keeps both under its own prefix (QX_READER_LIST then names the list).
# The module file goes into the install manifest as installed files do
# (without DESTDIR), so that an uninstall from it removes the file with the
# module it names.
include(GNUInstallDirs)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_get_variable(QX_P11KIT_MODULE_CONFIGS p11-kit-1 p11_module_configs)
endif()
if(NOT QX_P11KIT_MODULE_CONFIGS)
  set(QX_P11KIT_MODULE_CONFIGS /usr/share/p11-kit/modules)
endif()

install(TARGETS quarnix LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkcs11)
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/?$\")
    set(modules ${QX_P11KIT_MODULE_CONFIGS})
    set(readers /usr/local/share/aRuneZarq)
  else()
    set(modules \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/p11-kit/modules)
    set(readers \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/aRuneZarq)
  endif()
  set(file \"\$ENV{DESTDIR}\${modules}/quarnix.module\")
  message(STATUS \"Installing: \${file}\")
  file(WRITE \${file} \"# Lets p11-kit-aware programs find the aRune Zarq module.\\nmodule: \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkcs11/quarnix.so\\n\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \${modules}/quarnix.module)
  file(INSTALL ${CMAKE_SOURCE_DIR}/common/monitor/Info.plist DESTINATION \${readers})")
