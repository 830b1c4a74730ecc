# Cross build for 64-bit ARM Linux (a Raspberry Pi 3, 4 or 5 with a 64-bit
# system) with Debian's g++-aarch64-linux-gnu. m_pd.h comes from
# -DKESTRUM_PD_DIR=<sysroot holding puredata-dev> or from the build
# machine's own puredata-dev (its headers are the same on every
# architecture).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
