# Sourced by configure and cleanup (POSIX sh). Copies the library's sources from a KORVAL source
# tree into src/korval-lib, the copy the package compiles and the one its tarball carries:
#   src/korval-lib/CMakeLists.txt   the tree's own, whose set(KORVAL_SOURCES ...) is the list
#   src/korval-lib/src/...          every file that list names, and every other file under src/
#   src/korval-lib/include/...      that is not a C or C++ source (headers, the export map)
# Nothing here keeps a list of its own: configure reads the list from the carried
# CMakeLists.txt, so a file added to or removed from KORVAL_SOURCES is picked up by the next
# build or install, and a list this script cannot read stops it instead of guessing.
#
# The tree is $KORVAL_ROOT when set, else tools/tree: in a checkout its entries are symbolic
# links to the repository's CMakeLists.txt, include/ and src/; R CMD build copies the package
# with cp -L, so in its copy they are real files, from which cleanup makes the carried copy.
#
# R CMD build leaves out every directory named check, chm or after a version-control system
# (CVS, .git, ...), and every one whose name ends in old, Old or .Rcheck, wherever it lies: the
# library's sources keep no such folder (src/checks/ is named so for this), and should one
# come back it would be lost from the tarball. So the carried copy gives such
# directories the suffix .carried (korval_hide), and configure takes it off (korval_unhide).

korval_fail() { echo "korval: error: $*" >&2; exit 1; }

# Sets tree to the tree to copy from, or to nothing when there is none.
korval_find_tree() {
  tree=""
  if [ -n "${KORVAL_ROOT:-}" ]; then
    [ -f "$KORVAL_ROOT/CMakeLists.txt" ] && [ -f "$KORVAL_ROOT/include/korval.h" ] ||
      korval_fail "KORVAL_ROOT='$KORVAL_ROOT' holds no CMakeLists.txt and include/korval.h"
    tree=$(cd "$KORVAL_ROOT" && pwd)
  elif [ -f tools/tree/CMakeLists.txt ] && [ -f tools/tree/include/korval.h ]; then
    tree="$(pwd)/tools/tree"
  fi
}

# The words between 'set(KORVAL_SOURCES' and the next ')' of the CMakeLists.txt in $1,
# comments dropped.
korval_sources() {
  sed -e 's/#.*//' "$1" | awk '
    /set[ \t]*\([ \t]*KORVAL_SOURCES([ \t]|$)/ { on = 1; sub(/.*set[ \t]*\([ \t]*KORVAL_SOURCES/, "") }
    on { line = $0; done = sub(/\).*/, "", line); print line; if (done) exit }' | tr -s ' \t\n' '   '
}

# Copies what the package compiles from the tree $1 into src/korval-lib (made afresh).
korval_bundle() {
  tree=$1
  lists="$tree/CMakeLists.txt"
  sources=$(korval_sources "$lists")
  [ -n "$(echo $sources)" ] || korval_fail "cannot find 'set(KORVAL_SOURCES ...)' in $lists"
  # Flags given to single files would not reach this build; say so rather than build differently.
  if sed -e 's/#.*//' "$lists" | grep -Eq 'set_source_files_properties|set_property[[:space:]]*\([[:space:]]*SOURCE'; then
    korval_fail "$lists gives some sources flags of their own; teach r/tools/bundle.sh to pass them too"
  fi
  [ -f "$tree/src/korval.map" ] || korval_fail "no src/korval.map in $tree"
  rm -rf src/korval-lib
  mkdir -p src/korval-lib
  cp "$lists" src/korval-lib/CMakeLists.txt
  for f in $sources; do
    case "$f" in
      src/*.cpp | src/*.cc) ;;
      *) korval_fail "KORVAL_SOURCES entry '$f' is not a plain src/... C++ file; teach r/tools/bundle.sh about it" ;;
    esac
    [ -f "$tree/$f" ] || korval_fail "KORVAL_SOURCES lists '$f', which does not exist in $tree"
    mkdir -p "src/korval-lib/$(dirname "$f")"
    cp "$tree/$f" "src/korval-lib/$f"
  done
  (cd "$tree" && find -L include src -type f ! -name '*.c' ! -name '*.cc' ! -name '*.cpp') |
    while read -r f; do
      mkdir -p "src/korval-lib/$(dirname "$f")"
      cp "$tree/$f" "src/korval-lib/$f"
    done
}

# The directories of src/korval-lib that R CMD build would leave out, deepest first.
korval_dropped_dirs() {
  find src/korval-lib -depth -type d \( -name check -o -name chm -o -name CVS -o -name .svn \
    -o -name .arch-ids -o -name .bzr -o -name .git -o -name .hg -o -name _darcs \
    -o -name .metadata -o -name '*[Oo]ld' -o -name '*.Rcheck' \)
}

korval_hide() {
  korval_dropped_dirs | while read -r d; do mv "$d" "$d.carried"; done
}

korval_unhide() {
  find src/korval-lib -depth -type d -name '*.carried' | while read -r d; do
    mv "$d" "${d%.carried}"
  done
}
