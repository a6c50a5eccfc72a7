# Sourced by the scripts that set a fresh Debian machine up for themselves: installs the packages
# they list in the array `need`, as root, fetching the package lists first if the machine never
# has; anyone else gets the list and the script stops.
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    ls /var/lib/apt/lists/*_Packages* >/dev/null 2>&1 || apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" ||
      { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"; }
  else
    echo "missing packages: ${need[*]} (install them, or run this as root)" >&2
    exit 1
  fi
fi
