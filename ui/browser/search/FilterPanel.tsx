import { DateInput } from '../../foundations';
import type { ContentFilter } from './model';

const CONTENT: { label: string; value: ContentFilter; title: string }[] = [
  { label: 'All', value: '', title: 'Search all message types' },
  { label: 'Photos', value: 'photos', title: 'Only find messages with photos' },
  { label: 'Videos', value: 'videos', title: 'Only find messages with videos' },
  { label: 'Links', value: 'links', title: 'Only find messages with links' },
  { label: 'Any file', value: 'attachments', title: 'Only find messages with any file' },
];

interface FilterPanelProps {
  contentFilter: ContentFilter;
  onContentFilter: (content: ContentFilter) => void;
  /** The checkbox is offered only while a conversation is selected. */
  hasSelection: boolean;
  thisConversationOnly: boolean;
  onThisConversationOnly: (on: boolean) => void;
  fromDate: string;
  toDate: string;
  onFromDate: (day: string) => void;
  onToDate: (day: string) => void;
  filtersActive: boolean;
  onClear: () => void;
}

const dateField =
  'min-h-6 min-w-0 flex-1 rounded border border-gray-300 bg-white px-1.5 py-0.5 text-xs dark:border-gray-600 dark:bg-gray-900';

export function FilterPanel(props: FilterPanelProps) {
  return (
    <div
      className="mx-3 mb-2 flex shrink-0 flex-col gap-2 rounded-lg border border-gray-200 bg-white p-2.5 text-xs dark:border-gray-700 dark:bg-gray-800"
      data-testid="search-filters"
    >
      <div className="flex flex-wrap gap-1">
        {CONTENT.map((option) => {
          const chosen = option.value === props.contentFilter;
          return (
            <button
              key={option.label}
              type="button"
              title={option.title}
              aria-pressed={chosen}
              onClick={() => props.onContentFilter(option.value)}
              className={`min-h-6 rounded-full px-2.5 py-0.5 text-xs ${
                chosen
                  ? 'bg-(--vlm-accent) text-white'
                  : 'bg-gray-100 text-gray-700 hover:bg-gray-200 dark:bg-gray-700 dark:text-gray-200'
              }`}
            >
              {option.label}
            </button>
          );
        })}
      </div>
      {props.hasSelection && (
        <label className="flex min-h-6 items-center gap-1.5">
          <input
            type="checkbox"
            checked={props.thisConversationOnly}
            onChange={(event) => props.onThisConversationOnly(event.target.checked)}
          />
          This conversation only
        </label>
      )}
      <div className="flex items-center gap-1.5">
        <DateInput
          aria-label="From date"
          value={props.fromDate}
          max={props.toDate || undefined}
          onDay={props.onFromDate}
          className={dateField}
        />
        <span>to</span>
        <DateInput
          aria-label="To date"
          value={props.toDate}
          min={props.fromDate || undefined}
          onDay={props.onToDate}
          className={dateField}
        />
      </div>
      {props.filtersActive && (
        <button
          type="button"
          title="Remove every search filter"
          onClick={props.onClear}
          className="min-h-6 self-start text-(--vlm-link) hover:underline"
        >
          Clear filters
        </button>
      )}
    </div>
  );
}
