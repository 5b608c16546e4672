# SPDX-License-Identifier: Apache-2.0
# The common part of the Linux cross builds with Debian's cross toolchains
# (crossbuild-essential-<arch>) and the target architecture's -dev packages
# installed beside the machine's own (multiarch: dpkg --add-architecture).
# Included by toolchain-<triple>.cmake, which sets first:
#   ORVALDIX_CROSS_TRIPLE      the GNU triple, e.g. aarch64-linux-gnu
#   ORVALDIX_CROSS_PROCESSOR   CMAKE_SYSTEM_PROCESSOR
#   ORVALDIX_CROSS_DEB_ARCH    the Debian architecture of the packages built
#   ORVALDIX_CROSS_QEMU        the qemu-user emulator that runs the programs
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ORVALDIX_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${ORVALDIX_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${ORVALDIX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ORVALDIX_CROSS_TRIPLE}-g++)

# The target's libraries and headers are in the multiarch folders of /usr
# (/usr/lib/<triple>, /usr/include/<triple>), the cross toolchain's own in
# /usr/<triple>; programs are the machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVALDIX_CROSS_TRIPLE} /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the target's .pc files, never the machine's.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${ORVALDIX_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# try_run, CTest and add_test run the built programs under qemu-user. The
# loader and libraries are the target's multiarch packages (libc6:<arch>,
# libstdc++6:<arch>), found where the programs name them, so neither -L nor
# a binfmt_misc registration is needed. Not -L /usr/<triple>: the cross
# toolchain's loader there, with the multiarch C library that it then finds,
# are two builds of glibc that hang or crash a threaded program.
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVALDIX_CROSS_QEMU})

# The package's Architecture field (packaging/install.cmake).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ORVALDIX_CROSS_DEB_ARCH})
