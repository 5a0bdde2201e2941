import type { Ref } from 'react';

interface SearchBoxProps {
  query: string;
  onQuery: (query: string) => void;
  filtersOpen: boolean;
  filtersActive: boolean;
  onToggleFilters: () => void;
  inputRef: Ref<HTMLInputElement>;
}

export function SearchBox(props: SearchBoxProps) {
  return (
    <div className="relative shrink-0 px-3 pt-3 pb-1">
      <svg
        aria-hidden="true"
        viewBox="0 0 24 24"
        className="pointer-events-none absolute top-1/2 left-5.5 mt-1 size-3.5 -translate-y-1/2 text-gray-400"
        fill="none"
        stroke="currentColor"
        strokeWidth="2.5"
        strokeLinecap="round"
      >
        <circle cx="10.5" cy="10.5" r="6.5" />
        <path d="m15.5 15.5 5 5" />
      </svg>
      <input
        ref={props.inputRef}
        type="text"
        value={props.query}
        onChange={(event) => props.onQuery(event.target.value)}
        placeholder="Search"
        aria-label="Search conversations and messages"
        className="w-full rounded-lg bg-gray-100 py-1.5 pr-9 pl-8 text-sm focus:bg-gray-200 dark:bg-gray-800 dark:focus:bg-gray-700"
      />
      <button
        type="button"
        title="Search filters"
        aria-label="Search filters"
        aria-pressed={props.filtersOpen}
        data-active={props.filtersActive}
        onClick={props.onToggleFilters}
        className={`absolute top-1/2 right-4 mt-1 flex size-6 -translate-y-1/2 items-center justify-center rounded hover:bg-gray-200 dark:hover:bg-gray-700 ${
          props.filtersActive ? 'text-(--vlm-link)' : 'text-gray-400'
        }`}
      >
        <svg aria-hidden="true" viewBox="0 0 24 24" className="size-4" fill="currentColor">
          <path d="M3 4h18l-7 8.5V19l-4 2v-8.5z" />
        </svg>
      </button>
    </div>
  );
}
