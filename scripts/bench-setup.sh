# Sourced by the two benchmark scripts: takes a leading --windows off their arguments (windows=1)
# and installs what building the benchmark folder needs, for Windows or natively, beside what
# the script has put in `need` already. The folder builds gifbench with its peers and gifthreads,
# so both scripts need the same.
windows=0
if [ "${1:-}" = --windows ]; then
  windows=1
  shift
fi

command -v xz >/dev/null || need+=(xz-utils)
command -v cmake >/dev/null || need+=(cmake)
command -v make >/dev/null || need+=(make)
command -v taskset >/dev/null || need+=(util-linux)
if [ $windows = 1 ]; then
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
  command -v x86_64-w64-mingw32-dlltool >/dev/null || need+=(binutils-mingw-w64-x86-64)
  command -v wine >/dev/null || need+=(wine)
  command -v wineserver >/dev/null || need+=(wine64)
else
  [ -f /usr/include/gif_lib.h ] || need+=(libgif-dev)
  [ -f /usr/include/stb/stb_image.h ] || need+=(libstb-dev)
  [ -f /usr/include/cgif.h ] || need+=(libcgif-dev)
  command -v g++ >/dev/null || need+=(g++)
fi
source scripts/install-missing.sh
