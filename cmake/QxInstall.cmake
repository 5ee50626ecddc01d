# cmake --install: the module where PKCS#11 modules live, its p11-kit module
# file, the reader list and the udev rule that opens the readers' device nodes
# to their users only (the manager's rules are in manager/CMakeLists.txt).
# Paths that name the prefix are made at install time, so that
# `cmake --install build --prefix DIR` gets them right. A system install puts
# the module file where p11-kit reads module files, the rule where udev reads
# rules and the reader list at the one path the module reads: under /usr the
# folders of the distribution's packages, under /usr/local those of the
# system's administrator (p11-kit and udev read /etc too), since the packages
# own the former. An install elsewhere keeps them under its own prefix
# (QX_READER_LIST then names the list). The module file goes into the install
# manifest as installed files do (without DESTDIR), so that an uninstall from
# it removes the file with the module it names.
include(GNUInstallDirs)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_get_variable(QX_P11KIT_MODULE_CONFIGS p11-kit-1 p11_module_configs)
endif()
if(NOT QX_P11KIT_MODULE_CONFIGS)
  set(QX_P11KIT_MODULE_CONFIGS /usr/share/p11-kit/modules)
endif()
# The variable p11_system_config_modules names the packages' folder too, for
# packages that took it: p11-kit's own folder under /etc is found from sysconfdir.
if(PkgConfig_FOUND)
  pkg_get_variable(QX_P11KIT_SYSCONFDIR p11-kit-1 sysconfdir)
endif()
if(NOT QX_P11KIT_SYSCONFDIR)
  set(QX_P11KIT_SYSCONFDIR /etc)
endif()

install(TARGETS quarnix LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkcs11)
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?$\")
    set(modules ${QX_P11KIT_MODULE_CONFIGS})
    set(rules /usr/lib/udev/rules.d)
    set(readers /usr/local/share/aRuneZarq)
  elseif(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/local/?$\")
    set(modules ${QX_P11KIT_SYSCONFDIR}/pkcs11/modules)
    set(rules /etc/udev/rules.d)
    set(readers /usr/local/share/aRuneZarq)
  else()
    set(modules \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/p11-kit/modules)
    set(rules \${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d)
    set(readers \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/aRuneZarq)
  endif()
  set(file \"\$ENV{DESTDIR}\${modules}/quarnix.module\")
  message(STATUS \"Installing: \${file}\")
  file(WRITE \${file} \"# Lets p11-kit-aware programs find the aRune Zarq module.\\nmodule: \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkcs11/quarnix.so\\n\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \${modules}/quarnix.module)
  file(INSTALL ${CMAKE_SOURCE_DIR}/common/monitor/Info.plist DESTINATION \${readers})
  file(INSTALL ${CMAKE_SOURCE_DIR}/common/monitor/70-arune-zarq.rules DESTINATION \${rules})")
