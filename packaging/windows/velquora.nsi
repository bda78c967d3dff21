; The Windows installer: a per-user install, no administrator rights.
;   makensis -DVQ_VERSION=0.6.4 -DVQ_STAGE=<dir> -DVQ_RES=<dir of velquora.ico> -DVQ_OUT=<setup.exe> velquora.nsi
; VQ_STAGE is the tree `cmake --install` staged (velquora.exe, and
; WebView2Loader.dll when the build names one). packaging/windows/make-installer
; runs this with the file times clamped, so equal inputs give equal bytes.
;
; Installs into %LocalAppData%\Programs\Velquora (or where an earlier
; version is, read from the uninstall key), with a Start-menu shortcut and an
; uninstaller under the current user's uninstall key. Installing over an
; earlier version replaces the program in place; the user's data folder
; (%LocalAppData%\Velquora) is never part of the install and survives both an
; upgrade and an uninstall, unless the user asks the uninstaller to delete it.
; Both the installer and the uninstaller first end a running client, so the
; program file is free to replace and no core keeps running from a removed
; folder; the uninstaller then runs `velquora.exe cleanup`, so the system
; proxy never points at a removed core.
; /S runs either silently.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef VQ_VERSION | VQ_STAGE | VQ_OUT | VQ_RES
  !error "VQ_VERSION, VQ_STAGE, VQ_OUT and VQ_RES must be defined"
!endif
!ifndef VQ_VERSION4
  !define VQ_VERSION4 "${VQ_VERSION}.0"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velquora"
!define DATA_DIR "$LOCALAPPDATA\Velquora"
; The tray window's menu item "退出" (the tray's command 103): a running
; client disconnects, restores the system proxy and stops its core, as when
; the user quits from the tray.
!define TRAY_CLASS "VelquoraTrayWindow"
!define TRAY_QUIT 103

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"

Name "Velquora 客户端"
OutFile "${VQ_OUT}"
InstallDir "$LOCALAPPDATA\Programs\Velquora"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Velquora ${VQ_VERSION}"

VIProductVersion "${VQ_VERSION4}"
VIAddVersionKey /LANG=2052 "ProductName" "Velquora"
VIAddVersionKey /LANG=2052 "CompanyName" "Velquora"
VIAddVersionKey /LANG=2052 "FileDescription" "Velquora 客户端安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VQ_VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VQ_VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "© Velquora"

!define MUI_ICON "${VQ_RES}\velquora.ico"
!define MUI_UNICON "${VQ_RES}\velquora.ico"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\velquora.exe"
!define MUI_FINISHPAGE_RUN_TEXT "启动 Velquora"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; Asks a running client of this user to quit as from its tray menu, waits up
; to ten seconds, then ends whatever velquora.exe of this user still runs
; (no tray icon yet, or not answering). An unelevated installer cannot end an
; elevated core host; that one ends by itself when its client is gone.
!macro END_CLIENT un
Function ${un}EndClient
  FindWindow $0 "${TRAY_CLASS}" "Velquora"
  ${If} $0 <> 0
    DetailPrint "正在退出运行中的 Velquora……"
    SendMessage $0 ${WM_COMMAND} ${TRAY_QUIT} 0 /TIMEOUT=2000
    StrCpy $1 0
    ${Do}
      Sleep 200
      IntOp $1 $1 + 1
      FindWindow $0 "${TRAY_CLASS}" "Velquora"
      ${If} $0 = 0
      ${OrIf} $1 >= 50
        ${Break}
      ${EndIf}
    ${Loop}
  ${EndIf}
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM velquora.exe'
  Pop $0
FunctionEnd
!macroend
!insertmacro END_CLIENT ""
!insertmacro END_CLIENT "un."

Section "Velquora" SecMain
  SectionIn RO
  SetShellVarContext current
  Call EndClient
  SetOutPath "$INSTDIR"
  File "${VQ_STAGE}\velquora.exe"
  !if /FileExists "${VQ_STAGE}\WebView2Loader.dll"
    File "${VQ_STAGE}\WebView2Loader.dll"
  !endif
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Velquora.lnk" "$INSTDIR\velquora.exe" "" "$INSTDIR\velquora.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Velquora 客户端"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VQ_VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Velquora"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velquora.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.EndClient
  ; A client that was killed (by us or before) may have left the system
  ; proxy on its core: give the user's settings back before the program goes.
  ExecWait '"$INSTDIR\velquora.exe" cleanup'
  Delete "$INSTDIR\velquora.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Velquora.lnk"
  ; Accounts, settings, the extracted core and the logs are the user's: kept
  ; unless the user says otherwise (never in a silent uninstall).
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
    "是否同时删除本机保存的账户、设置和日志？$\n$\n选择“否”会保留它们，重新安装后可以继续使用。" \
    /SD IDNO IDNO keep_data
    RMDir /r "${DATA_DIR}"
  keep_data:
  ; Last: an uninstall cut short can be run again from "Apps".
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
