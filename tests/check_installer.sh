#!/usr/bin/env bash
# The Windows setup program under Wine, in a prefix of its own made afresh:
# its switches, where each file goes (byte for byte the build's), the
# uninstall key, the installed plug-ins driven by the host checks and the
# VST 3 SDK's validator, the program's folder on PATH, repairs, upgrades, a
# file in use, a per-user install, and uninstalls that leave nothing of
# Morvek's and PATH as it was.
#   tests/check_installer.sh SETUP WINBUILD BUILD VALIDATOR
# SETUP is the setup program; WINBUILD the Windows build (its plug-ins,
# check programs and installer/setup.nsi); BUILD a Linux build with the
# modules and check programs, for the reference renders. WINE is the wine
# program, WINEPREFIX the prefix to make (removed first, and after a pass),
# MAKENSIS makensis.
set -euo pipefail
setup=$1 winbuild=$2 build=$3 validator=$4
: "${WINE:?}" "${WINEPREFIX:?}" "${MAKENSIS:=makensis}"
wineserver=$(dirname "$WINE")/wineserver
here=$(cd "$(dirname "$0")/.." && pwd)
define() { sed -n "s/^!define \/ifndef $1 \"\(.*\)\"\$/\1/p" "$winbuild/installer/setup.nsi"; }
version=$(define MORVEK_VERSION)
# The command-line program, when the build makes it; with it the
# components program and path.
program=$(define MORVEK_PROGRAM) cli= cli_path=
if [ -n "$program" ]; then
    cli=,program cli_path=,program,path
else
    echo "no morvek.exe in $winbuild: the checks of the program and of its folder on PATH are skipped"
fi
key='Software\Microsoft\Windows\CurrentVersion\Uninstall\Tovelmark Morvek'
tmp=$(mktemp -d)
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$tmp"' EXIT

passed=0 failed=0
check() {  # check DESCRIPTION COMMAND...
    if "${@:2}"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $1" >&2; fi
}
# A Windows path as a path here (C: is the prefix's drive_c).
unix() { local p=${1//\\//}; printf '%s\n' "$WINEPREFIX/drive_c/${p#C:/}"; }
# Runs one command line through cmd, as a batch file (so that Wine does not
# quote it again), and gives its exit code.
run() {
    printf '@echo off\r\n%s\r\nexit /b %%errorlevel%%\r\n' "$1" > "$WINEPREFIX/drive_c/test/run.cmd"
    local status=0
    "$WINE" cmd /c 'C:\test\run.cmd' || status=$?
    return $status
}
expect_exit() {  # expect_exit CODE COMMAND-LINE
    local status=0
    run "$2" || status=$?
    check "'$2' exits with $1 (got $status)" [ "$status" -eq "$1" ]
}
# The uninstall key's values, as NAME=VALUE lines (nothing when there is no key).
key_values() {
    { "$WINE" reg query "$1\\$key" 2>/dev/null || true; } | tr -d '\r' |
        sed -n 's/^    \([A-Za-z0-9]*\)    REG_[A-Z_]*    \(.*\)$/\1=\2/p'
}
value() { sed -n "s/^$1=//p" <<< "$2"; }
# How many uninstall entries under ROOT are Morvek's.
entries() {
    { "$WINE" reg query "$1\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall" /s 2>/dev/null || true; } |
        tr -d '\r' | grep -c '^    DisplayName    REG_SZ    Morvek$' || true
}

# PATH, as its registry type and value, of all users (HKLM) or of this
# user (HKCU); and PATH set so.
environment() {
    if [ "$1" = HKLM ]; then echo 'HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
    else echo 'HKCU\Environment'; fi
}
path_of() {
    { "$WINE" reg query "$(environment "$1")" /v Path 2>/dev/null || true; } | tr -d '\r' |
        sed -n 's/^    [Pp][Aa][Tt][Hh]    \(REG_[A-Z_]*\)    \(.*\)$/\1 \2/p'
}
set_path() { "$WINE" reg add "$(environment "$1")" /v Path /t REG_EXPAND_SZ /d "$2" /f > /dev/null; }
expect_path() {  # expect_path ROOT VALUE WHAT: PATH is VALUE, still of type REG_EXPAND_SZ
    check "$3: PATH of $1" diff <(echo "REG_EXPAND_SZ $2") <(path_of "$1")
}

# Every file of an install where it should be, byte for byte the build's:
#   expect_installed ROOT COMPONENTS VST2DIR VST3DIR CLAPDIR APPDIR
# (Windows folders), then the key's values under ROOT (HKLM or HKCU).
expect_installed() {
    local root=$1 components=$2 vst2=$3 vst3=$4 clap=$5 app=$6 what=$7
    local -A has=([vst3]=0 [clap]=0 [vst2]=0 [program]=0 [path]=0)
    local c
    for c in ${components//,/ }; do has[$c]=1; done
    if [ "${has[vst3]}" = 1 ]; then
        check "$what: the VST 3 bundle in $vst3" diff -r "$winbuild/Morvek.vst3" "$(unix "$vst3")/Morvek.vst3"
    else
        check "$what: no VST 3 bundle in $vst3" [ ! -e "$(unix "$vst3")/Morvek.vst3" ]
    fi
    if [ "${has[clap]}" = 1 ]; then
        check "$what: Morvek.clap in $clap" cmp "$winbuild/Morvek.clap" "$(unix "$clap")/Morvek.clap"
    else
        check "$what: no Morvek.clap in $clap" [ ! -e "$(unix "$clap")/Morvek.clap" ]
    fi
    if [ "${has[vst2]}" = 1 ]; then
        check "$what: morvekvst.dll in $vst2" cmp "$winbuild/morvekvst.dll" "$(unix "$vst2")/morvekvst.dll"
    fi
    if [ "${has[program]}" = 1 ]; then
        check "$what: morvek.exe in $app\\bin" cmp "$program" "$(unix "$app")/bin/morvek.exe"
        check "$what: its module beside it" cmp "$winbuild/morvekvst.dll" "$(unix "$app")/bin/morvekvst.dll"
    else
        check "$what: no $app\\bin" [ ! -e "$(unix "$app")/bin" ]
    fi
    check "$what: README" cmp "$here/README.md" "$(unix "$app")/README.txt"
    check "$what: licence" cmp "$here/LICENSE" "$(unix "$app")/LICENSE.txt"
    check "$what: uninstaller" [ -f "$(unix "$app")/uninstall.exe" ]
    [ "${has[vst2]}" = 1 ] || vst2=

    local values expected
    values=$(key_values "$root")
    expected="Components=$components
DisplayIcon=$app\\uninstall.exe,0
DisplayName=Morvek
DisplayVersion=$version
InstallLocation=$app
NoModify=0x1
NoRepair=0x1
Publisher=Tovelmark
QuietUninstallString=\"$app\\uninstall.exe\" /S
UninstallString=\"$app\\uninstall.exe\"
VST2Folder=$vst2"
    check "$what: the uninstall key's values" diff <(echo "$expected") <(grep -v '^EstimatedSize=' <<< "$values")
    # The estimated size, in KiB: what the installed files take, give or
    # take rounding up each file.
    local bytes=0 f size
    size=$(( $(value EstimatedSize "$values") ))
    while read -r f; do bytes=$((bytes + f)); done < <(
        { [ "${has[vst3]}" = 0 ] || stat -c %s "$winbuild/Morvek.vst3/Contents/x86_64-win/Morvek.vst3"
          [ "${has[clap]}" = 0 ] || stat -c %s "$winbuild/Morvek.clap"
          [ "${has[vst2]}" = 0 ] || stat -c %s "$winbuild/morvekvst.dll"
          [ "${has[program]}" = 0 ] || stat -c %s "$program" "$winbuild/morvekvst.dll"
          stat -c %s "$here/README.md" "$here/LICENSE"; })
    check "$what: estimated size $size KiB for $bytes bytes" \
        [ $((size * 1024)) -ge "$bytes" -a $((size * 1024)) -le $((bytes + 6 * 1024)) ]
    local other=HKCU
    [ "$root" = HKCU ] && other=HKLM
    check "$what: one uninstall entry under $root" [ "$(entries "$root")" -eq 1 ]
    check "$what: none under $other" [ "$(entries "$other")" -eq 0 ]
}

# Every path under drive_c, but for this test's own folder and Wine's.
paths() { (cd "$WINEPREFIX/drive_c" && find . -path ./test -prune -o -path ./windows -prune -o -print | LC_ALL=C sort); }
# The shared plug-in folders the installs have made so far, and their parents.
shared=()
# After an uninstall: what the installs added and the uninstall left,
# beyond the shared plug-in folders named (which must still be there) and
# the copy of itself that NSIS's uninstaller runs from in Temp, which is
# to be deleted at the next restart; and any key or value that names
# Morvek or its vendor, but for the PATHs, whose seeded entries do (they
# are held to their values by expect_path, which can be asked only after
# this: a new Wine session is a restart).
expect_clean() {
    local what=$1 f
    shift
    for f in "$@"; do
        f=./${f#C:\\}
        f=${f//\\//}
        check "$what: $f still there" [ -d "$WINEPREFIX/drive_c/$f" ]
        while [ "$f" != . ]; do shared+=("$f"); f=$(dirname "$f"); done
    done
    "$wineserver" -w  # the uninstaller's own copy has ended, the registry is on disk
    local left
    left=$(LC_ALL=C comm -13 "$tmp/paths-before" <(paths) | grep -vxF -f <(printf '%s\n' "${shared[@]}") |
        grep -vE '^\./users/[^/]+/(AppData/Local/)?Temp/~nsu[0-9]+\.tmp(/Un\.exe)?$' || true)
    check "$what: nothing left on disk${left:+: $left}" [ -z "$left" ]
    check "$what: the uninstaller's copy deleted at the next restart" \
        grep -q '^"PendingFileRenameOperations"=.*\\\\Temp\\\\~nsu[0-9]*\.tmp\\\\Un\.exe' "$WINEPREFIX/system.reg"
    left=$(grep -ihE 'morvek|tovelmark' "$WINEPREFIX"/*.reg | grep -viE '^"path"=str\(2\):' || true)
    check "$what: nothing left in the registry${left:+: $left}" [ -z "$left" ]
}
# Uninstalls as Apps & features does, with the key's QuietUninstallString.
uninstall() {
    local command
    command=$(value QuietUninstallString "$(key_values "$1")")
    check "uninstall from $1: '$command' exits with 0" run "$command"
}

rm -rf "$WINEPREFIX"
# Wine's words on making a prefix are no part of the test's output: kept
# beside it, and shown only if the making fails.
"$WINE" wineboot -i > "$WINEPREFIX.log" 2>&1 || { cat "$WINEPREFIX.log" >&2; exit 1; }
"$wineserver" -w
paths > "$tmp/paths-before"
mkdir -p "$WINEPREFIX/drive_c/test"
cp "$setup" "$WINEPREFIX/drive_c/test/setup.exe"
cp "$winbuild/hold_module.exe" "$WINEPREFIX/drive_c/test/"
setup='C:\test\setup.exe'
pf='C:\Program Files'
vst3="$pf\\Common Files\\VST3" clap="$pf\\Common Files\\CLAP" app="$pf\\Tovelmark\\Morvek"
localappdata=$("$WINE" cmd /c echo '%LOCALAPPDATA%' | tr -d '\r')
# The system's PATH: Wine's, unexpanded, with two entries the program's
# folder is the beginning of.
wine_path=$(path_of HKLM)
system_path="$app\\bin\\tools;${wine_path#REG_EXPAND_SZ };$app\\binaries"
set_path HKLM "$system_path"
on_path=  # what an install with PATH adds to it
[ -z "$program" ] || on_path=";$app\\bin"

# An older Morvek: the installer of a lower version over copies of the
# plug-ins that differ from the build's, signed through the SIGN hook by
# a command that notes what it is given.
mkdir -p "$tmp/old/Morvek.vst3/Contents/x86_64-win"
for f in morvekvst.dll Morvek.clap Morvek.vst3/Contents/x86_64-win/Morvek.vst3; do
    { cat "$winbuild/$f"; echo old; } > "$tmp/old/$f"
done
[ -z "$program" ] || { cat "$program"; echo old; } > "$tmp/old/morvek.exe"

printf '#!/bin/sh\necho "$1" >> %s/signed\n' "$tmp" > "$tmp/sign"
chmod +x "$tmp/sign"
"$MAKENSIS" -V2 -WX -DMORVEK_VERSION=0.0.0 -DMORVEK_PAYLOAD="$tmp/old" -DMORVEK_SIGN="$tmp/sign" \
    -DMORVEK_PROGRAM="${program:+$tmp/old/morvek.exe}" \
    -DMORVEK_OUTFILE="$WINEPREFIX/drive_c/test/old-setup.exe" "$winbuild/installer/setup.nsi"
check "the SIGN hook signs the uninstaller, then the setup program" \
    [ "$(wc -l < "$tmp/signed")" -eq 2 -a "$(tail -1 "$tmp/signed")" = "$WINEPREFIX/drive_c/test/old-setup.exe" ]
check "0.0.0 is lower than $version" [ "$(printf '0.0.0\n%s\n' "$version" | sort -V | head -1)" = 0.0.0 ]
expect_old() {  # the older install's files, for all users: expect_old VST2DIR WHAT
    local module=Morvek.vst3/Contents/x86_64-win/Morvek.vst3
    check "$2: the older VST 3 module" cmp "$tmp/old/$module" "$(unix "$vst3")/$module"
    check "$2: the older CLAP plug-in" cmp "$tmp/old/Morvek.clap" "$(unix "$clap")/Morvek.clap"
    check "$2: the older DLL in $1" cmp "$tmp/old/morvekvst.dll" "$(unix "$1")/morvekvst.dll"
    [ -z "$program" ] || check "$2: the older program" cmp "$tmp/old/morvek.exe" "$(unix "$app")/bin/morvek.exe"
    check "$2: the key names version 0.0.0" [ "$(value DisplayVersion "$(key_values HKLM)")" = 0.0.0 ]
}

# Wrong command lines change nothing: PATH without the program, and the
# program's components in a build without it, among them.
wrong=("/S /COMPONENTS=vst3,vst4" "/S /COMPONENTS=" "/S /COMPONENT=vst3" "/S /CLAP" "/S /COMPONENTS=vst3,path")
[ -n "$program" ] || wrong+=("/S /COMPONENTS=vst3,program")
for line in "${wrong[@]}"; do
    expect_exit 3 "$setup $line"
done
check "a wrong command line installs nothing" [ -z "$(LC_ALL=C comm -13 "$tmp/paths-before" <(paths))" ]

# Defaults, for all users: VST 2.x in the usual folder (the host registry
# names none).
vst2="$pf\\Steinberg\\VstPlugins"
expect_exit 0 "$setup /S"
expect_installed HKLM vst3,clap,vst2$cli "$vst2" "$vst3" "$clap" "$app" "/S"
expect_path HKLM "$system_path" "/S, without path"

# The installed plug-ins through the host checks, renders bit-identical to
# the Linux modules', and through the validator.
"$build/host_check" "$build/morvekvst.so" "$tmp/render-linux.raw" > /dev/null
"$build/host_check" sweep "$build/morvekvst.so" "$tmp/sweep-linux.raw" > /dev/null
"$build/vst3_check" "$build/Morvek.vst3" "$build/morvekvst.so" "$tmp/vst3-linux.raw" > /dev/null
"$build/clap_check" "$build/Morvek.clap" "$build/morvekvst.so" "$tmp/clap-linux.raw" > /dev/null
dll="$vst2\\morvekvst.dll"
check "host check of the installed DLL" "$WINE" "$winbuild/host_check.exe" "$dll" "$tmp/render.raw"
check "its render" "$build/host_check" compare "$tmp/render-linux.raw" "$tmp/render.raw" 0
check "sweep of the installed DLL" "$WINE" "$winbuild/host_check.exe" sweep "$dll" "$tmp/sweep.raw"
check "its renders" "$build/host_check" compare "$tmp/sweep-linux.raw" "$tmp/sweep.raw" 0
check "VST 3 check of the installed bundle" "$WINE" "$winbuild/vst3_check.exe" "$vst3\\Morvek.vst3" "$dll" "$tmp/vst3.raw"
check "its render" "$build/host_check" compare "$tmp/vst3-linux.raw" "$tmp/vst3.raw" 0
check "CLAP check of the installed plug-in" "$WINE" "$winbuild/clap_check.exe" "$clap\\Morvek.clap" "$dll" "$tmp/clap.raw"
check "its render" "$build/host_check" compare "$tmp/clap-linux.raw" "$tmp/clap.raw" 0
for options in "" -e; do
    status=0
    bundle=${vst3#C:\\}\\Morvek.vst3
    (cd "$WINEPREFIX/drive_c" && WINE=$WINE "$here/tests/check_vst3_validator.sh" "$validator" \
        "${bundle//\\//}" $options) || status=$?
    # (77: no validator here, which the check has said; nothing counted.)
    [ $status -eq 77 ] || check "the validator $options on the installed bundle" [ $status -eq 0 ]
done

# The program's folder on PATH, once: asked for, then again in a repair
# (the same installer, which keeps the choices); the program runs from any
# command prompt.
if [ -n "$program" ]; then
    expect_exit 0 "$setup /S /COMPONENTS=vst3,clap,vst2,program,path"
    expect_installed HKLM vst3,clap,vst2,program,path "$vst2" "$vst3" "$clap" "$app" "with path"
    expect_path HKLM "$system_path$on_path" "with path"
fi
expect_exit 0 "$setup /S"
expect_installed HKLM vst3,clap,vst2$cli_path "$vst2" "$vst3" "$clap" "$app" "/S again"
expect_path HKLM "$system_path$on_path" "/S again"
if [ -n "$program" ]; then
    out=$(run "morvek --version" | tr -d '\r' || true)
    check "morvek runs from PATH (it said '$out')" [ "${out%% *}" = morvek ]
fi

# A file in use: the older installer stops before changing anything, and
# so does the uninstaller; each says why (exit code 2).
coproc hold { "$WINE" 'C:\test\hold_module.exe' "$dll"; }
holder=$hold_PID
read -r line <&"${hold[0]}"
check "the holder has the DLL loaded" [ "$line" = $'loaded\r' -o "$line" = loaded ]
expect_exit 2 "C:\\test\\old-setup.exe /S"
expect_exit 2 "\"$app\\uninstall.exe\" /S _?=$app"
expect_installed HKLM vst3,clap,vst2$cli_path "$vst2" "$vst3" "$clap" "$app" "with the DLL in use"
expect_path HKLM "$system_path$on_path" "with the DLL in use"
exec {hold[1]}>&-
wait "$holder"
holder=

uninstall HKLM
expect_clean "uninstalled" "$vst3" "$clap" "$vst2"
expect_path HKLM "$system_path" "uninstalled"

# The host registry's VST 2.x folder, read in the 64-bit view (the 32-bit
# one names another); the older version installed there, then upgraded.
vst2="$pf\\VSTPlugins"
"$WINE" reg add 'HKLM\SOFTWARE\VST' /v VSTPluginsPath /d "$vst2" /reg:64 /f > /dev/null
"$WINE" reg add 'HKLM\SOFTWARE\VST' /v VSTPluginsPath /d 'C:\Program Files (x86)\VSTPlugins' /reg:32 /f > /dev/null
expect_exit 0 "C:\\test\\old-setup.exe /S /COMPONENTS=vst3,clap,vst2$cli_path"
expect_old "$vst2" "older version"
expect_path HKLM "$system_path$on_path" "older version"
expect_exit 0 "$setup /S"
expect_installed HKLM vst3,clap,vst2$cli_path "$vst2" "$vst3" "$clap" "$app" "upgraded"
expect_path HKLM "$system_path$on_path" "upgraded"

# Components and the VST 2.x folder from the command line, over it: CLAP
# and the program leave, the program's folder leaves PATH, the DLL moves;
# then a plain run keeps both choices.
studio='C:\Studio Plugins\VST2'
expect_exit 0 "$setup /S /COMPONENTS=vst3,vst2 /D=$studio"
expect_installed HKLM vst3,vst2 "$studio" "$vst3" "$clap" "$app" "/COMPONENTS=vst3,vst2 /D="
check "the DLL has left $vst2" [ ! -e "$(unix "$vst2")/morvekvst.dll" ]
expect_path HKLM "$system_path" "/COMPONENTS=vst3,vst2 /D="
expect_exit 0 "$setup /S"
expect_installed HKLM vst3,vst2 "$studio" "$vst3" "$clap" "$app" "kept choices"
expect_exit 0 "$setup /S /ALLUSERS /COMPONENTS=clap"
expect_installed HKLM clap "$studio" "$vst3" "$clap" "$app" "/COMPONENTS=clap"
check "the DLL has left $studio" [ ! -e "$(unix "$studio")/morvekvst.dll" ]
uninstall HKLM
expect_clean "uninstalled again" "$vst3" "$clap" "$vst2" "$studio"
expect_path HKLM "$system_path" "uninstalled again"

# For this user alone: the per-user folders and key, and the user's PATH.
# Those PATHs Setup cannot edit whole are left as they were, which it says
# (exit code 4): one too long to read, one the folder would make one
# character too long. Once the user's PATH leaves room for the folder to
# the character, a repair adds it and the uninstall takes it out.
user="$localappdata\\Programs"
user_bin="$user\\Tovelmark\\Morvek\\bin"
components=vst3,clap,vst2
if [ -n "$program" ]; then
    components=vst3,clap,vst2,program,path
    limit=$(( $("$MAKENSIS" -HDRINFO | tr ' ,' '\n\n' | sed -n 's/^NSIS_MAX_STRLEN=//p') - 2 ))
    user_path() {  # user_path LENGTH: a PATH of that many characters, ending with a separator
        local p="%USERPROFILE%\\bin;$user_bin\\tools" i=0
        while [ ${#p} -lt "$1" ]; do p="$p;C:\\Tools\\$((i += 1))"; done
        printf '%s;\n' "${p:0:$1 - 1}"
    }
    fit=$(user_path $((limit - 1 - ${#user_bin})))
    for seed in "$(user_path 1500)" "$fit;"; do
        set_path HKCU "$seed"
        expect_exit 4 "$setup /S /CURRENTUSER /COMPONENTS=$components"
        expect_path HKCU "$seed" "a PATH of ${#seed} characters"
    done
    set_path HKCU "$fit"
fi
expect_exit 0 "$setup /S /CURRENTUSER"
expect_installed HKCU "$components" "$user\\Common\\VST2" "$user\\Common\\VST3" "$user\\Common\\CLAP" \
    "$user\\Tovelmark\\Morvek" "/CURRENTUSER"
if [ -n "$program" ]; then
    expect_path HKCU "$fit;$user_bin" "/CURRENTUSER"
    expect_path HKLM "$system_path" "/CURRENTUSER, for all users"
fi
uninstall HKCU
expect_clean "uninstalled for this user" "$user\\Common\\VST2" "$user\\Common\\VST3" "$user\\Common\\CLAP"
[ -z "$program" ] || expect_path HKCU "$fit" "uninstalled for this user"
expect_path HKLM "$system_path" "uninstalled for this user, for all users"

echo "installer $(basename "$1") ($(stat -c %s "$1") bytes): $passed passed, $failed failed"
[ "$failed" -eq 0 ]
# The prefix (some 700 MB) is kept only to look into a failure.
"$wineserver" -w
rm -rf "$WINEPREFIX"
