# GDB settings for make debug and make debug-board. A monitor command may
# change registers behind GDB's back (monitor reset halt), so GDB drops its
# copies after each one.
define hookpost-monitor
  maintenance flush register-cache
end
