// A voice message: a play button, a seek slider and the time. A recording the web view cannot
// play from its file is fetched once more, converted, before the player gives up.
import { useRef, useState } from 'react';
import { invokeCommand } from '../../foundations';

export interface AudioMessagePlayerProps {
  backupId: string;
  path: string | null;
  src: string;
}

export function formatClock(seconds: number): string {
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export function AudioMessagePlayer({ backupId, path, src }: AudioMessagePlayerProps) {
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [duration, setDuration] = useState<number | null>(null);
  const [position, setPosition] = useState(0);
  const [failed, setFailed] = useState(false);
  const [source, setSource] = useState(src);
  const retried = useRef(false);
  const fail = () => setFailed(true);

  const onError = () => {
    if (retried.current || path === null) {
      fail();
      return;
    }
    retried.current = true;
    // Straight to the back end, not the cache: this is the one whole read of the recording.
    invokeCommand<string>('read_attachment', { udid: backupId, path }).then(setSource, fail);
  };

  const takeDuration = (element: HTMLAudioElement) => {
    const d = element.duration;
    setDuration(Number.isFinite(d) ? d : null);
  };

  const toggle = () => {
    const element = audio.current;
    if (!element) return;
    if (playing) element.pause();
    else element.play().catch(() => setFailed(true));
  };

  const element = (
    <audio
      ref={audio}
      preload="metadata"
      src={source}
      onLoadedMetadata={(event) => takeDuration(event.currentTarget)}
      // A recording without a length in its header (a converted stream) reports its metadata
      // before the length is known, and the web view does not always say when the length
      // arrives: every later media event looks again.
      onDurationChange={(event) => takeDuration(event.currentTarget)}
      onProgress={(event) => takeDuration(event.currentTarget)}
      onSuspend={(event) => takeDuration(event.currentTarget)}
      onStalled={(event) => takeDuration(event.currentTarget)}
      onCanPlayThrough={(event) => takeDuration(event.currentTarget)}
      onTimeUpdate={(event) => {
        takeDuration(event.currentTarget);
        setPosition(event.currentTarget.currentTime);
      }}
      onPlay={() => setPlaying(true)}
      onPause={() => setPlaying(false)}
      onEnded={(event) => {
        setPosition(0);
        event.currentTarget.currentTime = 0;
      }}
      onError={onError}
    />
  );

  if (failed) {
    return (
      <div className="rounded-lg bg-gray-100 px-3 py-2 text-xs dark:bg-gray-800">
        🎤 Audio message
      </div>
    );
  }
  const time =
    position > 0 ? formatClock(position) : duration !== null ? formatClock(duration) : '–:––';
  return (
    <div
      className="flex w-64 max-w-full items-center gap-2 rounded-full bg-(--vlm-recv-bg) px-2 py-1.5 text-(--vlm-recv-fg)"
      data-testid="audio-player"
    >
      {element}
      <button
        type="button"
        onClick={toggle}
        aria-label={playing ? 'Pause audio message' : 'Play audio message'}
        title={playing ? 'Pause' : 'Play'}
        className="flex h-7 w-7 shrink-0 items-center justify-center rounded-full bg-(--vlm-accent) text-(--vlm-on-grad)"
      >
        <svg viewBox="0 0 16 16" width="12" height="12" fill="currentColor" aria-hidden="true">
          {playing ? <path d="M4 2h3v12H4zM9 2h3v12H9z" /> : <path d="M4 2l10 6-10 6z" />}
        </svg>
      </button>
      <input
        type="range"
        min={0}
        max={duration ?? 0}
        step={0.1}
        value={Math.min(position, duration ?? 0)}
        disabled={duration === null}
        aria-label="Seek within audio message"
        onChange={(event) => {
          const to = Number(event.currentTarget.value);
          if (audio.current) audio.current.currentTime = to;
          setPosition(to);
        }}
        className="min-w-0 flex-1 accent-(--vlm-accent)"
      />
      <span className="text-[11px] tabular-nums opacity-70">{time}</span>
    </div>
  );
}
