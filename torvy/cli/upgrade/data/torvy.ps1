# Torvy launcher for PowerShell: runs the Torvy build that this repository
# pins, downloading, checking and caching it once, with all arguments passed
# through.
$ErrorActionPreference = 'Stop'

$Env:TORVY_LAUNCHER_VERSION = "1.2.7" # warning: this line is auto-updated
$Env:TORVY_LAUNCHER_PATH = $MyInvocation.MyCommand.Path

$ReleaseUrl = if ($Env:TORVY_RELEASE_URL) { $Env:TORVY_RELEASE_URL } else { "https://releases.torvy.io/releases/" }
$DocsUrl = "https://docs.torvy.dev"
$PlatformKey = "windows_x86_64"

# The key whose private half signs the release information. The program
# carries the same key; it never comes from the release site.
$ReleaseKey = @"
-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEArh8Ze5/76M0G7ajWXnE6
ma7PSf5b4JwaOS45WWAwMnY4s1Q1o+3E9MPHu+yxJv7Lpc/HlofJNT2iZ5SwgzA6
FABthLH+5I4Kvrxm7gLgDlOZ1s1GF9elLTGnPMe5aUj7m56gXNMAp99I24t82IV9
0+2bk9u9vh+eg0QkGcIX6QqVcuVj5VCzT72/Wc5b2B74lKLbrQ7z010Ax3mT0WEs
ECfOVsk+UpDC6GA1f955fOSL0zwq+DzykHqK8v2wogpWqMWKHpy+lL/GvN61gJV7
rsM0KglAzX/WbMVzsq1brnABAJGKu5gJaTmBCB14E7v8A1VoKMVGz2S/OZuhCO8b
JwIDAQAB
-----END PUBLIC KEY-----
"@

function Stop-Launcher([string]$Message) {
  [Console]::Error.WriteLine("$([char]0x2718) $Message")
  exit 1
}

# The release site: https, or plain http to this machine only; the address
# may come without its trailing "/".
# No user name or password: they would show in every message naming the site.
if ($ReleaseUrl -match '^([a-zA-Z][a-zA-Z0-9+.-]*://)[^/?#]*@([^/?#@]*)(.*)$') {
  Stop-Launcher "TORVY_RELEASE_URL must not hold a user name or password: '$($Matches[1])****@$($Matches[2])$($Matches[3])'."
}
if (-not ($ReleaseUrl -match '^https://' -or
    $ReleaseUrl -match '^http://(127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}|localhost|\[::1\])(:[0-9]+)?(/|$)')) {
  Stop-Launcher "TORVY_RELEASE_URL must be an https address, or http to this machine (127.0.0.1, localhost, [::1]): '$ReleaseUrl'."
}
if (-not $ReleaseUrl.EndsWith('/')) { $ReleaseUrl += '/' }

# The scalar after the first colon, without quotes or a trailing comment.
function Get-YamlScalar([string]$Line) {
  $value = $Line -replace '^[^:]*:[ \t]*', ''
  if ($value -match '^"([^"]*)"') { return $Matches[1] }
  if ($value -match "^'([^']*)'") { return $Matches[1] }
  return ($value -replace '[ \t]+#.*$', '').TrimEnd()
}

# The value of $Key in the block of the top-level key $Scope ('' for the top
# level itself): "version", or a platform read under the block's "sha256:"
# (every such line, joined, so that a repeated platform never matches).
function Read-YamlValue([string[]]$Lines, [string]$Scope, [string]$Key) {
  $inside = ($Scope -eq '')
  $base = if ($Scope -eq '') { 0 } else { -1 }
  $sha = $false
  $leaf = -1
  $found = ''
  foreach ($raw in $Lines) {
    $line = $raw -replace "`r", ''
    if ($line -match '^[ \t]*(#.*)?$') { continue }
    $indent = $line.Length - $line.TrimStart(" `t").Length
    if ($Scope -ne '') {
      if ($indent -eq 0) {
        $inside = $line -match "^$([regex]::Escape($Scope)):[ \t]*(#.*)?$"
        $base = -1
        $sha = $false
        continue
      }
      if (-not $inside) { continue }
      if ($base -lt 0) { $base = $indent }
    }
    if ($indent -eq $base) {
      $sha = $line -match '^[ \t]*sha256:[ \t]*(#.*)?$'
      $leaf = -1
      if ($Key -eq 'version' -and $line -match '^[ \t]*version:') { return Get-YamlScalar $line }
      continue
    }
    if ($sha -and $Key -ne 'version' -and $indent -gt $base) {
      if ($leaf -lt 0) { $leaf = $indent }
      if ($indent -eq $leaf -and $line.Substring($indent).StartsWith("${Key}:")) {
        $found += Get-YamlScalar $line
      }
    }
  }
  return $found
}

function Find-TorvyYaml {
  $dir = (Get-Location).Path
  while ($dir) {
    $candidate = Join-Path $dir ".torvy\torvy.yaml"
    if (Test-Path -LiteralPath $candidate -PathType Leaf) { return $candidate }
    $dir = Split-Path -Parent $dir
  }
  return $null
}

function Stop-Unverified([string]$Why) {
  Stop-Launcher "Cannot verify the latest Torvy release ($Why), so it was not installed. Pin a version in .torvy/torvy.yaml (cli: version: and cli: sha256: ${PlatformKey}:). See $DocsUrl for more info."
}

# The signature header must verify over the exact body with the release key.
function Assert-ReleaseSignature([byte[]]$Body, $Signature) {
  if (-not $Signature) { Stop-Unverified "no signature" }
  $rsa = [System.Security.Cryptography.RSA]::Create()
  if (-not ($rsa | Get-Member -Name ImportFromPem)) { Stop-Unverified "this PowerShell cannot check signatures" }
  try {
    $rsa.ImportFromPem($ReleaseKey)
    $bytes = [Convert]::FromBase64String(([string]$Signature).Trim())
    $valid = $rsa.VerifyData($Body, $bytes, [System.Security.Cryptography.HashAlgorithmName]::SHA256,
      [System.Security.Cryptography.RSASignaturePadding]::Pkcs1)
  } catch {
    $valid = $false
  }
  if (-not $valid) { Stop-Unverified "bad signature" }
}

function Get-LatestTorvyRelease {
  $response = Invoke-WebRequest -Uri "${ReleaseUrl}latest" -UseBasicParsing
  $body = $response.RawContentStream.ToArray()
  Assert-ReleaseSignature $body ($response.Headers['x-amz-meta-signature'] | Select-Object -First 1)
  $lines = [System.Text.Encoding]::UTF8.GetString($body) -split "`n"
  $release = @{
    Version = Read-YamlValue $lines '' 'version'
    Sha256 = Read-YamlValue $lines '' $PlatformKey
  }
  if (-not $release.Version -or -not $release.Sha256) { Stop-Unverified "no version or sha256 for $PlatformKey" }
  return $release
}

$expectedSha256 = ''
$config = Find-TorvyYaml
if ($config) {
  $lines = Get-Content -LiteralPath $config
  $version = Read-YamlValue $lines 'cli' 'version'
  if (-not $version) { Stop-Launcher "Invalid .torvy/torvy.yaml, no cli version found. See $DocsUrl for more info." }
  $expectedSha256 = Read-YamlValue $lines 'cli' $PlatformKey
} else {
  $release = Get-LatestTorvyRelease
  $version = $release.Version
  $expectedSha256 = $release.Sha256
}
# Versions name directories and addresses: nothing else may pass.
if ($version -notmatch '^[0-9A-Za-z][0-9A-Za-z.+-]*$') { Stop-Launcher "Invalid Torvy version '$version'. See $DocsUrl for more info." }

$localAppData = [Environment]::GetFolderPath('LocalApplicationData')
$torvyDir = Join-Path $localAppData "torvy\cli\torvy-${version}-windows"
$torvyExe = Join-Path $torvyDir "torvy.exe"

function Install-Torvy {
  if (-not $expectedSha256) {
    [Console]::Error.WriteLine("Warning: Torvy $version is installed without checking its sha256: .torvy/torvy.yaml pins no cli sha256 for $PlatformKey.")
  }
  $guid = [guid]::NewGuid().ToString()
  $zip = "$torvyDir.$guid.zip"
  $unpacked = "$torvyDir.$guid"
  New-Item -ItemType Directory -Force -Path (Split-Path -Parent $torvyDir) | Out-Null
  try {
    Invoke-WebRequest -Uri "${ReleaseUrl}${version}/torvy-${version}.windows.zip" -OutFile $zip -UseBasicParsing
    if ($expectedSha256) {
      $actual = (Get-FileHash -LiteralPath $zip -Algorithm SHA256).Hash.ToLowerInvariant()
      if ($actual -ne $expectedSha256) {
        Stop-Launcher "Verifying Torvy sha256... FAILED`nExpected sha256: $expectedSha256`n  Actual sha256: $actual"
      }
    }
    Expand-Archive -LiteralPath $zip -DestinationPath $unpacked
    # The build appears whole, by one rename in its directory.
    if (Test-Path -LiteralPath $torvyDir) { Remove-Item -LiteralPath $torvyDir -Recurse -Force }
    Move-Item -LiteralPath $unpacked -Destination $torvyDir
  } finally {
    Remove-Item -LiteralPath $zip -Force -ErrorAction SilentlyContinue
    Remove-Item -LiteralPath $unpacked -Recurse -Force -ErrorAction SilentlyContinue
  }
}

if (-not (Test-Path -LiteralPath $torvyExe -PathType Leaf)) {
  Install-Torvy
}

& $torvyExe @args
exit $LASTEXITCODE
