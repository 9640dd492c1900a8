# Sourced by the Windows scripts: Wine runs in a private prefix under build-win/, quietly, and never offers
# to install its .NET or HTML engines, nor starts its debugger on a crash (tests crash children on purpose). The prefix is made on first use. Its drive Z: is the host's "/", so
# tests keep to their scratch directories.
export WINEPREFIX="$PWD/build-win/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1
  wineserver --wait
fi
