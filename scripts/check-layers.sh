#!/usr/bin/env bash
# Checks what each folder's sources may include, so the layers hold by
# construction. The build gives each layer an include root with only what it
# may include (CMakeLists.txt), so most breaks fail to compile; this check
# sees the rest: the rules inside the runtime, system headers, names spelled
# relative to the including file. CTest runs it (Layers.IncludesKeepToTheirLayers).
# Run from anywhere; looks at the files git tracks (and any new ones not yet
# added). Prints every include that breaks a rule and fails.
#
# The layers, top to bottom:
#   runtime   session/ dropfiles/ serial/ term/ console/ clock/ door/
#   pc/       the small PC
#   host/     the real world under it
# and beside them the kit and its users:
#   include/  the public headers (tarnwell/...)
#   testkit/  the test kit
#   tests/ bench/ fuzz/   the project's own tests, benchmarks and fuzzers
#   examples/ doors built on the kit as any door outside this tree is
#
# The rules ("std" is the C++ standard library, <name> with no dot or slash;
# "system" is every other <...> header):
#   pc/        pc/ and std. pc/dos_files.cpp, the PC's view of the host's
#              disk, also system headers.
#   runtime    runtime folders, pc/pc.h, the public headers and std; only
#              door/main.cpp may include host/ (it boots the machine).
#              dropfiles/ never includes session/session.h (the readers stand
#              below session open and close); term/ never includes dropfiles/.
#   host/      host/, pc/, std and system headers, and the runtime's pieces
#              it shares (below).
#   shared     the runtime's pieces the host reads a fact through, so that
#              the two read it alike: dropfiles/text_lines.h (how a text drop
#              file is split) and serial/port_setting.h (a port set to none).
#              They include std alone.
#   include/, testkit/
#              what the tests may include (runtime, pc/, host/, include/,
#              testkit/, std and system headers) but tests/, bench/, fuzz/
#              and examples/: the kit is installed without them.
#   tests/, bench/, fuzz/
#              anything of the project.
#   examples/  the public headers, std, system headers and the example's own
#              files: nothing else of the tree.
# A folder with sources that has no rule here fails the check until it gets one.
set -euo pipefail
cd "$(dirname "$0")/.."

runtime_folders=" session dropfiles serial term console clock door "
shared_with_host=" dropfiles/text_lines.h serial/port_setting.h "
known_folders=" pc host include testkit tests bench fuzz examples$runtime_folders"
failures=0

fail() {
    echo "$1: includes $2: $3" >&2
    failures=$((failures + 1))
}

# The folder an include lands in: the top folder of the file it names
# ("include" for the public headers), "std", "system", or "?" when the
# quoted name is found nowhere (it is then judged by its first component).
# Sets `target` (that file's path, for rules about single files) and `layer`.
resolve() {
    local from_dir=$1 kind=$2 name=$3
    if [ "$kind" = "<" ]; then
        if [[ $name == tarnwell/* ]]; then
            target=include/$name
            layer=include
        elif [[ $name != */* && $name != *.* ]]; then
            target=$name
            layer=std
        else
            target=$name
            layer=system
        fi
        return
    fi
    if [ -e "$from_dir/$name" ]; then
        target=$(realpath -m --relative-to=. "$from_dir/$name")
    elif [ -e "$name" ]; then
        target=$name
    elif [ -e "include/$name" ]; then
        target=include/$name
    else
        target=$name
    fi
    layer=${target%%/*}
    [ "$layer" = "$target" ] && layer="?"
    return 0
}

is_runtime() { [[ $runtime_folders == *" $1 "* ]]; }

check() {
    local file=$1 line=$2 kind=$3 name=$4
    local folder=${file%%/*}
    local what="$name"
    [ "$kind" = "<" ] && what="<$name>"
    resolve "$(dirname "$file")" "$kind" "$name"
    local where="$file:$line"
    if [[ $shared_with_host == *" $file "* ]] && [ "$layer" != std ]; then
        fail "$where" "$what" "a piece the runtime shares with the host includes the C++ standard library alone"
    fi
    case "$folder" in
        pc)
            if [ "$layer" = system ] && [ "$file" != pc/dos_files.cpp ]; then
                fail "$where" "$what" "pc/ uses no host call but the file services of pc/dos_files.cpp"
            elif [ "$layer" != pc ] && [ "$layer" != std ] && [ "$layer" != system ]; then
                fail "$where" "$what" "pc/ includes only pc/ and the C++ standard library"
            fi
            ;;
        session | dropfiles | serial | term | console | clock | door)
            if [ "$layer" = host ]; then
                [ "$file" = door/main.cpp ] ||
                    fail "$where" "$what" "only door/main.cpp of the runtime includes host/"
            elif [ "$layer" = pc ]; then
                [ "$target" = pc/pc.h ] ||
                    fail "$where" "$what" "the runtime reaches the small PC through pc/pc.h alone"
            elif [ "$layer" = system ]; then
                fail "$where" "$what" "the runtime knows no host: the C++ standard library only"
            elif [ "$layer" = include ] || [ "$layer" = std ]; then
                :
            elif ! is_runtime "$layer"; then
                fail "$where" "$what" "the runtime includes only runtime folders, pc/pc.h and the public headers"
            elif [ "$folder" = dropfiles ] && [ "$target" = session/session.h ]; then
                fail "$where" "$what" "a drop-file reader stands below session open and close"
            elif [ "$folder" = term ] && [ "$layer" = dropfiles ]; then
                fail "$where" "$what" "term/ knows no drop-file reader"
            fi
            ;;
        host)
            case "$layer" in
                host | pc | std | system) ;;
                *)
                    [[ $shared_with_host == *" $target "* ]] ||
                        fail "$where" "$what" "host/ includes only host/, pc/, the runtime's pieces shared with it ($shared_with_host) and the system's headers"
                    ;;
            esac
            ;;
        include | testkit)
            case "$layer" in
                tests | bench | fuzz | examples | "?")
                    fail "$where" "$what" "the kit is installed without tests/, bench/, fuzz/ and examples/"
                    ;;
            esac
            ;;
        tests | bench | fuzz) ;;
        examples)
            local own
            own=$(echo "$file" | cut -d/ -f1-2)
            if [ "$layer" != include ] && [ "$layer" != std ] && [ "$layer" != system ] &&
                [[ $target != "$own"/* ]]; then
                fail "$where" "$what" "an example door includes only the public headers and its own files"
            fi
            ;;
    esac
}

# Outside a git checkout (a source tarball) every source under the tree but
# the build folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$( (git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h') | sort -u)
else
    files=$(find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print |
        sed 's|^\./||' | sort -u)
fi
while IFS= read -r file; do
    [ -f "$file" ] || continue
    folder=${file%%/*}
    if [[ $file != */* || $known_folders != *" $folder "* ]]; then
        echo "$file: no layer rule for its folder: give it one in scripts/check-layers.sh" >&2
        failures=$((failures + 1))
        continue
    fi
    while IFS=: read -r line text; do
        if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\<\"])([^\>\"]+)[\>\"] ]]; then
            check "$file" "$line" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
        fi
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done <<<"$files"

if [ "$failures" -ne 0 ]; then
    echo "check-layers: $failures break(s) of the layer rules" >&2
    exit 1
fi
echo "check-layers: every include keeps to its layer"
