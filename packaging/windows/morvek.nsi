; The Windows setup program: the VST 3, CLAP and VST 2.x plug-ins and the
; command-line program as components, installed for all users or for one,
; with an uninstaller and an entry in Apps & features; the program's folder
; on PATH if asked. The build tree's setup.nsi defines MORVEK_NAME,
; MORVEK_VENDOR, MORVEK_VERSION, MORVEK_COPYRIGHT, MORVEK_PAYLOAD (the Windows build),
; MORVEK_SOURCE, MORVEK_PROGRAM (the program's file, empty when the build
; has none) and MORVEK_OUTFILE and includes this; MORVEK_SIGN, when
; defined, is a command run on the uninstaller and on the setup program,
; each given as its one argument, to sign them in place.
;
; The VST 2.x folder is the installer's own folder ($INSTDIR, so NSIS's /D=
; names it); README, licence and uninstaller go to $AppDir, the program
; and the module it uses by default to $AppDir\bin, which holds nothing
; else, so that only they are on PATH. The install's components, VST 2.x
; folder and mode are kept in its uninstall key, which upgrades and the
; uninstaller read.
;
; Switches: /S, /ALLUSERS or /CURRENTUSER,
; /COMPONENTS=vst3,clap,vst2,program,path, /D=VST2-FOLDER (last,
; unquoted). Exit codes: 0 done, 1 cancelled, 2 stopped because a file is
; in use (or could not be written), 3 a wrong command line or one asking
; for what this user may not do, 4 done but for PATH, which was left as it
; was (too long for Setup to edit whole, or unreadable).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel highest
ManifestDPIAware true
; A file that cannot be written stops the installation (Retry or Cancel),
; also when silent, instead of being skipped.
AllowSkipFiles off

!include MUI2.nsh
!include LogicLib.nsh
!include Sections.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include WinMessages.nsh

!if "${MORVEK_PROGRAM}" != ""
  !define HAS_PROGRAM
!endif

!ifdef MORVEK_SIGN
  !uninstfinalize '${MORVEK_SIGN} "%1"' = 0
  !finalize '${MORVEK_SIGN} "%1"' = 0
!endif

Name "${MORVEK_NAME}"
OutFile "${MORVEK_OUTFILE}"
BrandingText "${MORVEK_VENDOR} ${MORVEK_NAME} ${MORVEK_VERSION}"
VIProductVersion "${MORVEK_VERSION}.0"
VIAddVersionKey ProductName "${MORVEK_NAME}"
VIAddVersionKey CompanyName "${MORVEK_VENDOR}"
VIAddVersionKey ProductVersion "${MORVEK_VERSION}"
VIAddVersionKey FileVersion "${MORVEK_VERSION}"
VIAddVersionKey LegalCopyright "${MORVEK_COPYRIGHT}"
VIAddVersionKey FileDescription "${MORVEK_NAME} ${MORVEK_VERSION} Setup"
ShowInstDetails show
ShowUninstDetails show

; The longest PATH edited: an NSIS string less its end and the end the
; registry stores.
!define /math PATH_LIMIT ${NSIS_MAX_STRLEN} - 2
; Registry constants the PATH edit needs, the roots as the handles they are
; in a 64-bit program (sign-extended).
!define ROOT_CURRENT_USER -2147483647
!define ROOT_LOCAL_MACHINE -2147483646
!define KEY_QUERY_VALUE 0x0001
!define ERROR_FILE_NOT_FOUND 2
!define REG_SZ 1
!define REG_EXPAND_SZ 2
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${MORVEK_VENDOR} ${MORVEK_NAME}"
!define VST3_MODULE "${MORVEK_NAME}.vst3\Contents\x86_64-win\${MORVEK_NAME}.vst3"
!define CLAP_FILE "${MORVEK_NAME}.clap"
!define VST2_FILE "morvekvst.dll"
!define PROGRAM_FILE "morvek.exe"
!ifdef HAS_PROGRAM
  !define COMPONENT_NAMES "vst3,clap,vst2,program,path"
!else
  !define COMPONENT_NAMES "vst3,clap,vst2"
!endif

Var IsAdmin        ; 1 when this user may install for all users
Var Mode           ; AllUsers or CurrentUser
Var AppDir         ; README, licence, uninstaller
Var Vst3Dir
Var ClapDir
Var ModeSwitch     ; the mode the command line asks for, or ""
Var ComponentsSwitch
Var ComponentsGiven
Var Vst2Switch     ; /D=, or ""
Var BadWord        ; the unknown switch or component
Var HasVst3        ; a component list read by ParseComponents
Var HasClap
Var HasVst2
Var HasProgram
Var HasPath
Var OldVst3        ; what the install being replaced has
Var OldClap
Var OldVst2
Var OldProgram
Var OldPath
Var OldVst2Dir
Var EnvRoot        ; the PATH of this mode: its registry root as a handle
Var EnvKey         ; and its key
Var PathValue      ; PATH as ReadPath reads it
Var PathType       ; its registry type: 1 REG_SZ, 2 REG_EXPAND_SZ
Var ModeRadioAll
Var ModeRadioUser

; Pages ----------------------------------------------------------------------

!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING
!insertmacro MUI_PAGE_LICENSE "${MORVEK_SOURCE}/LICENSE"
Page custom ModePage ModePageLeave
!ifdef HAS_PROGRAM
  !define MUI_COMPONENTSPAGE_TEXT_TOP "Choose what to install. All the plug-in formats sound the same; most DAWs load VST 3, and some load CLAP or only VST 2.x. The command-line program renders audio files through ${MORVEK_NAME}."
!else
  !define MUI_COMPONENTSPAGE_TEXT_TOP "Choose the plug-in formats to install. All of them sound the same; most DAWs load VST 3, and some load CLAP or only VST 2.x."
!endif
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE ComponentsPageLeave
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_PRE Vst2PagePre
!define MUI_PAGE_HEADER_TEXT "VST 2.x plug-in folder"
!define MUI_PAGE_HEADER_SUBTEXT "Choose the folder your DAW scans for VST 2.x plug-ins."
!define MUI_DIRECTORYPAGE_TEXT_TOP "Setup will put the VST 2.x plug-in, ${VST2_FILE}, in the folder below. Choose the one your DAW scans for VST 2.x plug-ins (its plug-in settings name it). The VST 3 and CLAP plug-ins go to the standard folders every host scans."
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "VST 2.x plug-in folder"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "${MORVEK_NAME} is installed. Let your DAW rescan its plug-ins to find it."
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; What both the installer and the uninstaller do ----------------------------

!macro SharedFunctions UN
; The folders of each mode: for all users those every host scans, for one
; user the per-user ones.
Function ${UN}UseMode
  ${If} $Mode == AllUsers
    SetShellVarContext all
    StrCpy $AppDir "$PROGRAMFILES64\${MORVEK_VENDOR}\${MORVEK_NAME}"
    StrCpy $Vst3Dir "$COMMONFILES64\VST3"
    StrCpy $ClapDir "$COMMONFILES64\CLAP"
    StrCpy $EnvRoot ${ROOT_LOCAL_MACHINE}
    StrCpy $EnvKey "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
  ${Else}
    SetShellVarContext current
    StrCpy $AppDir "$LOCALAPPDATA\Programs\${MORVEK_VENDOR}\${MORVEK_NAME}"
    StrCpy $Vst3Dir "$LOCALAPPDATA\Programs\Common\VST3"
    StrCpy $ClapDir "$LOCALAPPDATA\Programs\Common\CLAP"
    StrCpy $EnvRoot ${ROOT_CURRENT_USER}
    StrCpy $EnvKey "Environment"
  ${EndIf}
FunctionEnd

; $R1, a list such as "vst3,clap,vst2,program", into $HasVst3, $HasClap,
; $HasVst2, $HasProgram and $HasPath. A name that is none of these (an
; empty one too) sets the error flag and is left in $BadWord.
Function ${UN}ParseComponents
  StrCpy $HasVst3 0
  StrCpy $HasClap 0
  StrCpy $HasVst2 0
  StrCpy $HasProgram 0
  StrCpy $HasPath 0
  StrCpy $R6 $R1
  ${Do}
    StrCpy $R7 0
    ${Do}
      StrCpy $R8 $R6 1 $R7
      ${If} $R8 == ","
      ${OrIf} $R8 == ""
        ${ExitDo}
      ${EndIf}
      IntOp $R7 $R7 + 1
    ${Loop}
    StrCpy $BadWord $R6 $R7
    IntOp $R7 $R7 + 1
    StrCpy $R6 $R6 "" $R7
    ${If} $BadWord == "vst3"
      StrCpy $HasVst3 1
    ${ElseIf} $BadWord == "clap"
      StrCpy $HasClap 1
    ${ElseIf} $BadWord == "vst2"
      StrCpy $HasVst2 1
    ${ElseIf} $BadWord == "program"
      StrCpy $HasProgram 1
    ${ElseIf} $BadWord == "path"
      StrCpy $HasPath 1
    ${Else}
      SetErrors
      Return
    ${EndIf}
  ${LoopUntil} $R6 == ""
  StrCpy $BadWord ""
FunctionEnd

; Returns once the file $R0 can be written or is not there. While it is in
; use the user is asked to close what holds it; a cancel, or a silent run,
; stops with exit code 2 before anything has been changed.
Function ${UN}WaitUntilFree
  ${IfNot} ${FileExists} $R0
    Return
  ${EndIf}
  ${Do}
    ClearErrors
    FileOpen $R9 $R0 a
    ${IfNot} ${Errors}
      FileClose $R9
      Return
    ${EndIf}
    DetailPrint "In use: $R0"
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$R0 is in use, most likely by a DAW or plug-in scanner that has ${MORVEK_NAME} loaded.$\r$\n$\r$\nClose it and click Retry, or click Cancel to stop (nothing has been changed yet)." /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Abort "Stopped: $R0 is in use. Nothing has been changed."
    retry:
  ${Loop}
FunctionEnd

Function ${UN}RemoveVst3
  Delete "$Vst3Dir\${VST3_MODULE}"
  RMDir "$Vst3Dir\${MORVEK_NAME}.vst3\Contents\x86_64-win"
  RMDir "$Vst3Dir\${MORVEK_NAME}.vst3\Contents"
  RMDir "$Vst3Dir\${MORVEK_NAME}.vst3"
FunctionEnd

Function ${UN}RemoveClap
  Delete "$ClapDir\${CLAP_FILE}"
FunctionEnd

; The VST 2.x module from $OldVst2Dir (never the folder itself, which the
; DAWs share).
Function ${UN}RemoveVst2
  Delete "$OldVst2Dir\${VST2_FILE}"
FunctionEnd

Function ${UN}RemoveProgram
  Delete "$AppDir\bin\${PROGRAM_FILE}"
  Delete "$AppDir\bin\${VST2_FILE}"
  RMDir "$AppDir\bin"
FunctionEnd

; What the install in the current mode has, from its uninstall key: its
; components into $OldVst3, $OldClap, $OldVst2, $OldProgram and $OldPath
; (all 0 when there is none), its VST 2.x folder into $OldVst2Dir.
Function ${UN}ReadInstalled
  ReadRegStr $R1 SHCTX "${UNINST_KEY}" "Components"
  ReadRegStr $OldVst2Dir SHCTX "${UNINST_KEY}" "VST2Folder"
  StrCpy $OldVst3 0
  StrCpy $OldClap 0
  StrCpy $OldVst2 0
  StrCpy $OldProgram 0
  StrCpy $OldPath 0
  ${If} $R1 != ""
    Call ${UN}ParseComponents
    StrCpy $OldVst3 $HasVst3
    StrCpy $OldClap $HasClap
    StrCpy $OldVst2 $HasVst2
    StrCpy $OldProgram $HasProgram
    StrCpy $OldPath $HasPath
  ${EndIf}
FunctionEnd

; PATH ------------------------------------------------------------------------
; This mode's PATH: the system's for all users, the user's for one. It is
; edited as one NSIS string, which holds ${NSIS_MAX_STRLEN} characters with
; its end: a PATH longer than PATH_LIMIT, before or after the edit, is left
; exactly as it was (cut short it would lose the user's entries). The limit
; leaves room for the terminating character the registry stores with it, so
; that every PATH written here reads back whole.

; This mode's PATH into $PathValue and its type into $PathType ("" and
; REG_EXPAND_SZ when there is none yet). Sets the error flag when it
; cannot be read whole: too long, not a string, or unreadable.
Function ${UN}ReadPath
  StrCpy $PathValue ""
  StrCpy $PathType ${REG_EXPAND_SZ}
  ; Its type and size first: ReadRegStr would cut a value too long short.
  System::Call 'advapi32::RegOpenKeyExW(p $EnvRoot, w "$EnvKey", i 0, i ${KEY_QUERY_VALUE}, *p .r1) i .r0'
  ${If} $0 != 0
    SetErrors
    Return
  ${EndIf}
  System::Call 'advapi32::RegQueryValueExW(p r1, w "Path", p 0, *i .r2, p 0, *i .r3) i .r0'
  System::Call 'advapi32::RegCloseKey(p r1)'
  ${If} $0 == ${ERROR_FILE_NOT_FOUND}
    ClearErrors
    Return
  ${EndIf}
  ${If} $0 != 0
  ${OrIf} $2 < ${REG_SZ}
  ${OrIf} $2 > ${REG_EXPAND_SZ}
    SetErrors
    Return
  ${EndIf}
  ; Its characters, the terminating one counted when stored: all of them
  ; and an end must fit.
  IntOp $3 $3 + 1
  IntOp $3 $3 / 2
  ${If} $3 >= ${NSIS_MAX_STRLEN}
    SetErrors
    Return
  ${EndIf}
  ClearErrors
  ReadRegStr $PathValue SHCTX $EnvKey "Path"
  ${If} ${Errors}
    Return
  ${EndIf}
  ; All of it: a character inside that ends the string would hide the rest.
  StrLen $4 $PathValue
  IntOp $5 $4 + 1
  ${If} $4 != $3
  ${AndIf} $5 != $3
    SetErrors
    Return
  ${EndIf}
  StrCpy $PathType $2
FunctionEnd

; $PathValue without its entries equal to the folder $6 (in any case) into
; $7, and how many there were into $8. An entry goes with the separator
; before it (after it when first), so that adding ";FOLDER" at the end and
; removing it gives back the PATH to the character.
Function ${UN}FilterPath
  StrCpy $7 ""
  StrCpy $8 0
  StrCpy $1 1      ; no entry kept yet
  StrCpy $2 $PathValue
  ${Do}
    StrCpy $3 0
    ${Do}
      StrCpy $4 $2 1 $3
      ${If} $4 == ";"
      ${OrIf} $4 == ""
        ${ExitDo}
      ${EndIf}
      IntOp $3 $3 + 1
    ${Loop}
    StrCpy $5 $2 $3
    IntOp $3 $3 + 1
    StrCpy $2 $2 "" $3
    ${If} $5 == $6
      IntOp $8 $8 + 1
    ${ElseIf} $1 == 1
      StrCpy $7 $5
      StrCpy $1 0
    ${Else}
      StrCpy $7 "$7;$5"
    ${EndIf}
  ${LoopUntil} $4 == ""
FunctionEnd

; $7 as this mode's PATH, in its type; a PATH left empty is removed. Tells
; every program that the environment has changed.
Function ${UN}WritePath
  ClearErrors
  ${If} $7 == ""
    DeleteRegValue SHCTX $EnvKey "Path"
  ${ElseIf} $PathType == ${REG_SZ}
    WriteRegStr SHCTX $EnvKey "Path" $7
  ${Else}
    WriteRegExpandStr SHCTX $EnvKey "Path" $7
  ${EndIf}
  ${If} ${Errors}
    StrCpy $R0 "it could not be written"
    Call ${UN}PathUntouched
    Return
  ${EndIf}
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
FunctionEnd

; Says that PATH was left as it was, why ($R0) and what to do ($R1), and
; ends with exit code 4.
Function ${UN}PathUntouched
  DetailPrint "PATH left as it was: $R0."
  MessageBox MB_OK|MB_ICONEXCLAMATION "Setup has left your PATH as it was: $R0.$\r$\n$\r$\n$R1 in Settings, System, About, Advanced system settings, Environment Variables." /SD IDOK
  SetErrorLevel 4
FunctionEnd

; The program's folder out of this mode's PATH, every entry of it.
Function ${UN}RemoveFromPath
  StrCpy $R1 "Remove $AppDir\bin from it yourself"
  Call ${UN}ReadPath
  ${If} ${Errors}
    StrCpy $R0 "it is longer than the ${PATH_LIMIT} characters Setup can edit, or unreadable"
    Call ${UN}PathUntouched
    Return
  ${EndIf}
  StrCpy $6 "$AppDir\bin"
  Call ${UN}FilterPath
  ${If} $8 > 0
    DetailPrint "PATH without $6"
    Call ${UN}WritePath
  ${EndIf}
FunctionEnd

Function ${UN}ReadAccount
  UserInfo::GetAccountType
  Pop $R0
  ${If} $R0 == "Admin"
    StrCpy $IsAdmin 1
  ${Else}
    StrCpy $IsAdmin 0
  ${EndIf}
FunctionEnd
!macroend
!insertmacro SharedFunctions ""
!insertmacro SharedFunctions "un."

; Sections ------------------------------------------------------------------

; First, before any file is written: see Prepare.
Section "-Prepare"
  Call Prepare
SectionEnd

Section "VST 3" SecVST3
  SetOutPath "$Vst3Dir\${MORVEK_NAME}.vst3\Contents\x86_64-win"
  File "${MORVEK_PAYLOAD}/${MORVEK_NAME}.vst3/Contents/x86_64-win/${MORVEK_NAME}.vst3"
SectionEnd

Section "CLAP" SecCLAP
  SetOutPath $ClapDir
  File "${MORVEK_PAYLOAD}/${CLAP_FILE}"
SectionEnd

Section "VST 2.x" SecVST2
  SetOutPath $INSTDIR
  File "${MORVEK_PAYLOAD}/${VST2_FILE}"
SectionEnd

!ifdef HAS_PROGRAM
; The program with the module it renders through when none is named.
Section "Command-line program" SecProgram
  SetOutPath "$AppDir\bin"
  File "/oname=${PROGRAM_FILE}" "${MORVEK_PROGRAM}"
  File "${MORVEK_PAYLOAD}/${VST2_FILE}"
SectionEnd

Section "Add to PATH" SecPath
  Call AddToPath
SectionEnd
!endif

; Last: README, licence, uninstaller and the uninstall key.
Section "-Register" SecRegister
  SetOutPath $AppDir
  File "/oname=README.txt" "${MORVEK_SOURCE}/README.md"
  File "/oname=LICENSE.txt" "${MORVEK_SOURCE}/LICENSE"
  WriteUninstaller "$AppDir\uninstall.exe"

  StrCpy $R1 ""
  StrCpy $R2 0
  ${If} ${SectionIsSelected} ${SecVST3}
    StrCpy $R1 "$R1,vst3"
    SectionGetSize ${SecVST3} $R3
    IntOp $R2 $R2 + $R3
  ${EndIf}
  ${If} ${SectionIsSelected} ${SecCLAP}
    StrCpy $R1 "$R1,clap"
    SectionGetSize ${SecCLAP} $R3
    IntOp $R2 $R2 + $R3
  ${EndIf}
  StrCpy $R4 ""
  ${If} ${SectionIsSelected} ${SecVST2}
    StrCpy $R1 "$R1,vst2"
    SectionGetSize ${SecVST2} $R3
    IntOp $R2 $R2 + $R3
    StrCpy $R4 $INSTDIR
  ${EndIf}
!ifdef HAS_PROGRAM
  ${If} ${SectionIsSelected} ${SecProgram}
    StrCpy $R1 "$R1,program"
    SectionGetSize ${SecProgram} $R3
    IntOp $R2 $R2 + $R3
  ${EndIf}
  ${If} ${SectionIsSelected} ${SecPath}
    StrCpy $R1 "$R1,path"
  ${EndIf}
!endif
  StrCpy $R1 $R1 "" 1
  SectionGetSize ${SecRegister} $R3
  IntOp $R2 $R2 + $R3

  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayName" "${MORVEK_NAME}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayVersion" "${MORVEK_VERSION}"
  WriteRegStr SHCTX "${UNINST_KEY}" "Publisher" "${MORVEK_VENDOR}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayIcon" "$AppDir\uninstall.exe,0"
  WriteRegStr SHCTX "${UNINST_KEY}" "InstallLocation" $AppDir
  WriteRegStr SHCTX "${UNINST_KEY}" "UninstallString" '"$AppDir\uninstall.exe"'
  WriteRegStr SHCTX "${UNINST_KEY}" "QuietUninstallString" '"$AppDir\uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINST_KEY}" "EstimatedSize" $R2
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoRepair" 1
  WriteRegStr SHCTX "${UNINST_KEY}" "Components" $R1
  WriteRegStr SHCTX "${UNINST_KEY}" "VST2Folder" $R4
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecVST3} "The VST 3 plug-in, ${MORVEK_NAME}.vst3, in $Vst3Dir, where every VST 3 host looks."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecCLAP} "The CLAP plug-in, ${CLAP_FILE}, in $ClapDir, where every CLAP host looks."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecVST2} "The VST 2.x plug-in, ${VST2_FILE}, in a folder you choose on the next page."
!ifdef HAS_PROGRAM
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "${PROGRAM_FILE}, the command-line program that renders, analyses and measures audio files through ${MORVEK_NAME}, in $AppDir\bin."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPath} "Adds $AppDir\bin to the PATH (the system's for all users, yours for you alone), so that morvek runs in any new command prompt."
!endif
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; Installer functions -------------------------------------------------------

; First: every file this run writes or removes must be free, then what an
; earlier install has and this one does not is removed (a component left
; out, the VST 2.x module of another folder, the program's folder on
; PATH).
Function Prepare
  SetDetailsPrint both
  StrCpy $HasProgram 0
  StrCpy $HasPath 0
!ifdef HAS_PROGRAM
  ${If} ${SectionIsSelected} ${SecProgram}
    StrCpy $HasProgram 1
  ${EndIf}
  ${If} ${SectionIsSelected} ${SecPath}
    StrCpy $HasPath 1
  ${EndIf}
!endif
  ${If} ${SectionIsSelected} ${SecVST3}
  ${OrIf} $OldVst3 == 1
    StrCpy $R0 "$Vst3Dir\${VST3_MODULE}"
    Call WaitUntilFree
  ${EndIf}
  ${If} ${SectionIsSelected} ${SecCLAP}
  ${OrIf} $OldClap == 1
    StrCpy $R0 "$ClapDir\${CLAP_FILE}"
    Call WaitUntilFree
  ${EndIf}
  ${If} ${SectionIsSelected} ${SecVST2}
    StrCpy $R0 "$INSTDIR\${VST2_FILE}"
    Call WaitUntilFree
  ${EndIf}
  ${If} $OldVst2 == 1
    StrCpy $R0 "$OldVst2Dir\${VST2_FILE}"
    Call WaitUntilFree
  ${EndIf}
  ${If} $HasProgram == 1
  ${OrIf} $OldProgram == 1
    StrCpy $R0 "$AppDir\bin\${PROGRAM_FILE}"
    Call WaitUntilFree
    StrCpy $R0 "$AppDir\bin\${VST2_FILE}"
    Call WaitUntilFree
  ${EndIf}

  ${If} $OldVst3 == 1
  ${AndIfNot} ${SectionIsSelected} ${SecVST3}
    Call RemoveVst3
  ${EndIf}
  ${If} $OldClap == 1
  ${AndIfNot} ${SectionIsSelected} ${SecCLAP}
    Call RemoveClap
  ${EndIf}
  ${If} $OldVst2 == 1
    ${IfNot} ${SectionIsSelected} ${SecVST2}
    ${OrIf} $OldVst2Dir != $INSTDIR
      Call RemoveVst2
    ${EndIf}
  ${EndIf}
  ${If} $OldProgram == 1
  ${AndIf} $HasProgram == 0
    Call RemoveProgram
  ${EndIf}
  ${If} $OldPath == 1
  ${AndIf} $HasPath == 0
    Call RemoveFromPath
  ${EndIf}
FunctionEnd

!ifdef HAS_PROGRAM
; The program's folder at the end of this mode's PATH, unless it is there.
Function AddToPath
  StrCpy $R1 "Add $AppDir\bin to it yourself"
  Call ReadPath
  ${If} ${Errors}
    StrCpy $R0 "it is longer than the ${PATH_LIMIT} characters Setup can edit, or unreadable"
    Call PathUntouched
    Return
  ${EndIf}
  StrCpy $6 "$AppDir\bin"
  Call FilterPath
  ${If} $8 > 0
    Return
  ${EndIf}
  StrLen $1 $PathValue
  StrLen $2 $6
  IntOp $1 $1 + $2
  IntOp $1 $1 + 1
  ${If} $1 > ${PATH_LIMIT}
    StrCpy $R0 "with $6 it would be longer than the ${PATH_LIMIT} characters Setup can edit"
    Call PathUntouched
    Return
  ${EndIf}
  ${If} $PathValue == ""
    StrCpy $7 $6
  ${Else}
    StrCpy $7 "$PathValue;$6"
  ${EndIf}
  DetailPrint "PATH with $6"
  Call WritePath
FunctionEnd
!endif

; $R0, the parameters, into $ModeSwitch, $ComponentsSwitch and
; $ComponentsGiven; a word that is no switch of this installer sets the
; error flag and is left in $BadWord. /D= ends the parameters (NSIS has
; read it into $INSTDIR).
Function ReadSwitches
  StrCpy $ModeSwitch ""
  StrCpy $ComponentsGiven 0
  StrCpy $R6 $R0
  ${Do}
    ${Do}
      StrCpy $R8 $R6 1
      ${IfThen} $R8 != " " ${|} ${ExitDo} ${|}
      StrCpy $R6 $R6 "" 1
    ${Loop}
    StrCpy $R8 $R6 3
    ${If} $R6 == ""
    ${OrIf} $R8 S== "/D="
      ${ExitDo}
    ${EndIf}
    StrCpy $R7 0
    ${Do}
      StrCpy $R8 $R6 1 $R7
      ${If} $R8 == " "
      ${OrIf} $R8 == ""
        ${ExitDo}
      ${EndIf}
      IntOp $R7 $R7 + 1
    ${Loop}
    StrCpy $BadWord $R6 $R7
    StrCpy $R6 $R6 "" $R7
    StrCpy $R8 $BadWord 12
    ${If} $BadWord S== "/S"
    ${OrIf} $BadWord S== "/NCRC"
      ; NSIS's own
    ${ElseIf} $BadWord == "/ALLUSERS"
      StrCpy $ModeSwitch AllUsers
    ${ElseIf} $BadWord == "/CURRENTUSER"
      StrCpy $ModeSwitch CurrentUser
    ${ElseIf} $R8 == "/COMPONENTS="
      StrCpy $ComponentsSwitch $BadWord "" 12
      StrCpy $ComponentsGiven 1
    ${Else}
      SetErrors
      Return
    ${EndIf}
  ${Loop}
  StrCpy $BadWord ""
FunctionEnd

!macro QuitForCommandLine text
  MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  SetErrorLevel 3
  Quit
!macroend

!macro SelectIf flag section
  ${If} ${flag} == 1
    !insertmacro SelectSection ${section}
  ${Else}
    !insertmacro UnselectSection ${section}
  ${EndIf}
!macroend

; For the mode chosen: what its earlier install has, the components (the
; command line's, else the earlier install's, else all but PATH) and the VST 2.x
; folder (/D=, else the earlier install's, else the one the VST host
; registry names, else the usual one).
Function ApplyDefaults
  Call UseMode
  Call ReadInstalled
  ${If} $ComponentsGiven == 1
    StrCpy $R1 $ComponentsSwitch
    Call ParseComponents
  ${ElseIf} $OldVst3$OldClap$OldVst2$OldProgram != "0000"
    StrCpy $HasVst3 $OldVst3
    StrCpy $HasClap $OldClap
    StrCpy $HasVst2 $OldVst2
    StrCpy $HasProgram $OldProgram
    StrCpy $HasPath $OldPath
  ${Else}
    StrCpy $HasVst3 1
    StrCpy $HasClap 1
    StrCpy $HasVst2 1
    StrCpy $HasProgram 1
    StrCpy $HasPath 0
  ${EndIf}
  !insertmacro SelectIf $HasVst3 ${SecVST3}
  !insertmacro SelectIf $HasClap ${SecCLAP}
  !insertmacro SelectIf $HasVst2 ${SecVST2}
!ifdef HAS_PROGRAM
  !insertmacro SelectIf $HasProgram ${SecProgram}
  !insertmacro SelectIf $HasPath ${SecPath}
!endif

  ${If} $Vst2Switch != ""
    StrCpy $INSTDIR $Vst2Switch
  ${ElseIf} $OldVst2Dir != ""
    StrCpy $INSTDIR $OldVst2Dir
  ${Else}
    ${If} $Mode == AllUsers
      ReadRegStr $R0 HKLM "SOFTWARE\VST" "VSTPluginsPath"
      StrCpy $R1 "$PROGRAMFILES64\Steinberg\VstPlugins"
    ${Else}
      ReadRegStr $R0 HKCU "Software\VST" "VSTPluginsPath"
      StrCpy $R1 "$LOCALAPPDATA\Programs\Common\VST2"
    ${EndIf}
    ExpandEnvStrings $R0 $R0
    ${If} $R0 == ""
      StrCpy $R0 $R1
    ${EndIf}
    StrCpy $INSTDIR $R0
  ${EndIf}
FunctionEnd

Function .onInit
  SetRegView 64
  Call ReadAccount
  ${GetParameters} $R0
  ClearErrors
  Call ReadSwitches
  ${If} ${Errors}
    !insertmacro QuitForCommandLine "Unknown switch: $BadWord$\r$\n$\r$\nThe switches are /S, /ALLUSERS or /CURRENTUSER, /COMPONENTS=${COMPONENT_NAMES} and, last, /D=VST2-FOLDER."
  ${EndIf}
  ${If} $ComponentsGiven == 1
    StrCpy $R1 $ComponentsSwitch
    Call ParseComponents
!ifndef HAS_PROGRAM
    ${If} $HasProgram$HasPath != "00"
      SetErrors
    ${EndIf}
!endif
    ${If} ${Errors}
      !insertmacro QuitForCommandLine "Unknown component in /COMPONENTS=$ComponentsSwitch: '$BadWord'.$\r$\n$\r$\nThe components are ${COMPONENT_NAMES}, separated by commas."
    ${EndIf}
    ${If} $HasPath == 1
    ${AndIf} $HasProgram == 0
      !insertmacro QuitForCommandLine "/COMPONENTS=$ComponentsSwitch: path puts the program's folder on PATH and needs the program: add program."
    ${EndIf}
  ${EndIf}
  StrCpy $Vst2Switch $INSTDIR

  ; The mode: the command line's; else, for an administrator, for all
  ; users unless only a per-user install is there to upgrade.
  ${If} $ModeSwitch == AllUsers
  ${AndIf} $IsAdmin == 0
    !insertmacro QuitForCommandLine "Installing for all users needs administrator rights: run Setup as an administrator, or install for yourself alone with /CURRENTUSER."
  ${EndIf}
  StrCpy $Mode $ModeSwitch
  ${If} $Mode == ""
    StrCpy $Mode CurrentUser
    ${If} $IsAdmin == 1
      StrCpy $Mode AllUsers
      ReadRegStr $R0 HKLM "${UNINST_KEY}" "DisplayVersion"
      ReadRegStr $R1 HKCU "${UNINST_KEY}" "DisplayVersion"
      ${If} $R0 == ""
      ${AndIf} $R1 != ""
        StrCpy $Mode CurrentUser
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Call ApplyDefaults
FunctionEnd

Function ModePage
  ${If} $ModeSwitch != ""
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Choose Users" "Choose who can use ${MORVEK_NAME} on this computer."
  nsDialogs::Create 1018
  Pop $R0
  ${NSD_CreateRadioButton} 0 0 100% 30u "For all users of this computer: the VST 3 and CLAP plug-ins in $COMMONFILES64 (needs administrator rights)"
  Pop $ModeRadioAll
  ${NSD_CreateRadioButton} 0 36u 100% 30u "Only for me: the VST 3 and CLAP plug-ins in my own folders (add them to the DAW's plug-in folders if it does not look there)"
  Pop $ModeRadioUser
  ${If} $IsAdmin == 0
    EnableWindow $ModeRadioAll 0
  ${EndIf}
  ${If} $Mode == AllUsers
    ${NSD_Check} $ModeRadioAll
  ${Else}
    ${NSD_Check} $ModeRadioUser
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ModePageLeave
  ${NSD_GetState} $ModeRadioAll $R0
  ${If} $R0 == ${BST_CHECKED}
    StrCpy $Mode AllUsers
  ${Else}
    StrCpy $Mode CurrentUser
  ${EndIf}
  Call ApplyDefaults
FunctionEnd

Function ComponentsPageLeave
!ifdef HAS_PROGRAM
  ${IfNot} ${SectionIsSelected} ${SecVST3}
  ${AndIfNot} ${SectionIsSelected} ${SecCLAP}
  ${AndIfNot} ${SectionIsSelected} ${SecVST2}
  ${AndIfNot} ${SectionIsSelected} ${SecProgram}
    MessageBox MB_OK|MB_ICONEXCLAMATION "Choose at least one plug-in format or the program."
    Abort
  ${EndIf}
  ${If} ${SectionIsSelected} ${SecPath}
  ${AndIfNot} ${SectionIsSelected} ${SecProgram}
    MessageBox MB_OK|MB_ICONEXCLAMATION "Add to PATH puts the program's folder on PATH: choose the command-line program too, or leave Add to PATH out."
    Abort
  ${EndIf}
!else
  ${IfNot} ${SectionIsSelected} ${SecVST3}
  ${AndIfNot} ${SectionIsSelected} ${SecCLAP}
  ${AndIfNot} ${SectionIsSelected} ${SecVST2}
    MessageBox MB_OK|MB_ICONEXCLAMATION "Choose at least one plug-in format."
    Abort
  ${EndIf}
!endif
FunctionEnd

Function Vst2PagePre
  ${IfNot} ${SectionIsSelected} ${SecVST2}
    Abort
  ${EndIf}
FunctionEnd

; Uninstaller ---------------------------------------------------------------

; The install this uninstaller belongs to is the one whose key names its
; folder: per user or for all users. One that belongs to neither (a stray
; copy) removes only its own folder's files and leaves every key alone.
Var Owned

Function un.onInit
  SetRegView 64
  Call un.ReadAccount
  StrCpy $Owned 1
  ReadRegStr $R0 HKCU "${UNINST_KEY}" "InstallLocation"
  ReadRegStr $R1 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $R0 == $INSTDIR
    StrCpy $Mode CurrentUser
  ${ElseIf} $R1 == $INSTDIR
    StrCpy $Mode AllUsers
  ${Else}
    StrCpy $Mode CurrentUser
    StrCpy $Owned 0
  ${EndIf}
  ${If} $Mode == AllUsers
  ${AndIf} $IsAdmin == 0
    MessageBox MB_OK|MB_ICONSTOP "${MORVEK_NAME} is installed for all users: uninstalling it needs administrator rights." /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  Call un.UseMode
FunctionEnd

Section "Uninstall"
  SetDetailsPrint both
  StrCpy $OldVst3 0
  StrCpy $OldClap 0
  StrCpy $OldVst2 0
  StrCpy $OldProgram 0
  StrCpy $OldPath 0
  ${If} $Owned == 1
    Call un.ReadInstalled
  ${EndIf}
  ${If} $OldVst3 == 1
    StrCpy $R0 "$Vst3Dir\${VST3_MODULE}"
    Call un.WaitUntilFree
  ${EndIf}
  ${If} $OldClap == 1
    StrCpy $R0 "$ClapDir\${CLAP_FILE}"
    Call un.WaitUntilFree
  ${EndIf}
  ${If} $OldVst2 == 1
    StrCpy $R0 "$OldVst2Dir\${VST2_FILE}"
    Call un.WaitUntilFree
  ${EndIf}
  ${If} $OldProgram == 1
    StrCpy $R0 "$AppDir\bin\${PROGRAM_FILE}"
    Call un.WaitUntilFree
    StrCpy $R0 "$AppDir\bin\${VST2_FILE}"
    Call un.WaitUntilFree
  ${EndIf}

  ${If} $OldVst3 == 1
    Call un.RemoveVst3
  ${EndIf}
  ${If} $OldClap == 1
    Call un.RemoveClap
  ${EndIf}
  ${If} $OldVst2 == 1
    Call un.RemoveVst2
  ${EndIf}
  ${If} $OldProgram == 1
    Call un.RemoveProgram
  ${EndIf}
  ${If} $OldPath == 1
    Call un.RemoveFromPath
  ${EndIf}
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; The vendor's folder, when no other product of it is left there.
  ${un.GetParent} $INSTDIR $R0
  RMDir $R0
  ${If} $Owned == 1
    DeleteRegKey SHCTX "${UNINST_KEY}"
  ${EndIf}
SectionEnd
