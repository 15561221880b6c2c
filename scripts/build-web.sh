#!/bin/sh
# Installs the browser front end into an installation's tools/js_client folder:
# index.html assembled by web/build-page.mjs (web/page.html with the script modules of
# web/src/ and the contract web/contract.json inlined) and jquery.js from the npm package
# pinned in web/package.json. The server serves exactly these two files.
# Usage: scripts/build-web.sh DEST_DIR
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 DEST_DIR   (the installation's tools/js_client folder)" >&2
    exit 2
fi
dest=$1
web=$(cd "$(dirname "$0")/../web" && pwd)

command -v npm >/dev/null 2>&1 || { echo "build-web: npm is not installed (apt-get install npm)" >&2; exit 1; }
command -v node >/dev/null 2>&1 || { echo "build-web: node is not installed (apt-get install nodejs)" >&2; exit 1; }

# The lock pins jQuery; fall back to install only when it is missing.
if [ -f "$web/package-lock.json" ]; then
    (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
else
    (cd "$web" && npm install --no-audit --no-fund --loglevel=error)
fi

jq="$web/node_modules/jquery/dist/jquery.min.js"
[ -f "$jq" ] || { echo "build-web: $jq is missing after npm" >&2; exit 1; }

page=$(mktemp)
trap 'rm -f "$page"' EXIT
chmod 644 "$page"   # as the other installed files, not mktemp's 600
node "$web/build-page.mjs" "$page" || { echo "build-web: assembling the page failed" >&2; exit 1; }

# The server reads static files into a 512000-byte buffer and cuts them there.
for f in "$page" "$jq"; do
    size=$(wc -c < "$f")
    if [ "$size" -ge 512000 ]; then
        echo "build-web: $f is $size bytes; the server serves at most 511999" >&2
        exit 1
    fi
    # The server's text-mode read ends a file at a zero byte or at 0x1A.
    if [ "$(tr -d '\000\032' < "$f" | wc -c)" -ne "$size" ]; then
        echo "build-web: $f holds a zero or 0x1A byte; the server would cut it there" >&2
        exit 1
    fi
done

mkdir -p "$dest"
cp "$page" "$dest/index.html"
cp "$jq" "$dest/jquery.js"
echo "build-web: installed index.html and jquery.js into $dest"
