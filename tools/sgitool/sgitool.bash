# bash completion for sgitool: each command offers the options it takes.
# The words are those of sgitool's option table (tools/sgitool/OptionTable.cpp):
# an option of the table goes into the lists of the commands it names, and
# one that takes words into the case of those words; the tool's tests compare
# the two.
_sgitool() {
  local cur prev command
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  if [[ $COMP_CWORD -eq 1 ]]; then
    COMPREPLY=($(compgen -W "check info decode encode --help --version" -- "$cur"))
    return
  fi
  command="${COMP_WORDS[1]}"
  # The words an option's argument takes, by command where they differ.
  case "$prev" in
    --from)
      case "$command" in
        decode) COMPREPLY=($(compgen -W "sgi" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -W "png pgm ppm pnm pam tiff jpeg sgi" -- "$cur")) ;;
      esac
      return ;;
    --to)
      case "$command" in
        encode) COMPREPLY=($(compgen -W "sgi rgb" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -W "png pgm ppm pnm pam tiff jpeg" -- "$cur")) ;;
      esac
      return ;;
    --channels) COMPREPLY=($(compgen -W "gray gray-alpha rgb rgba" -- "$cur")); return ;;
    --depth) COMPREPLY=($(compgen -W "8 16" -- "$cur")); return ;;
    --subsampling) COMPREPLY=($(compgen -W "444 422 420" -- "$cur")); return ;;
    --compression) COMPREPLY=($(compgen -W "deflate lzw none" -- "$cur")); return ;;
    -o|--output-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --module) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    -j|--jobs|--quality|--compression-level|--max-memory|--imagename|--name|--frames) return ;;
  esac
  if [[ "$cur" == -* ]]; then
    # Every command's, then those of some commands.
    local all="--max-memory --module -q --quiet -h --help"
    local convert="--from --to -o --output-dir -j --jobs --name --frames --channels --drop-alpha --depth
      -n --no-clobber --sync"
    local words
    case "$command" in
      check) words="$all --deep" ;;
      info) words="$all --json" ;;
      decode) words="$all $convert --quality --subsampling --compression --compression-level" ;;
      encode) words="$all $convert --rle --verbatim --imagename" ;;
      *) words="$all" ;;
    esac
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _sgitool sgitool
